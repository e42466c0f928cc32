// simhost new: the name rule, the folder it writes against the example in the tree (which
// it must reproduce, renamed and hinted at the package), and all or nothing: never over
// anything that exists, nothing left behind when a file cannot be written.
#include "host_test.h"
#include "commands/new_command.h"
#include "os/platform.h"
#include "scenario/scenario.h"

#include <algorithm>
#include <set>

namespace {

// Tests read the example from the source tree at run time, so most edits to it need no change
// here. Its name, pi-controller, and its project and find_package lines are spelled out below and
// must be kept in step.
const fs::path EXAMPLE = EXAMPLE_DIR;

// The names in a folder, hidden ones included.
std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Takes regular files only, so a subfolder in the example is not expected in a new project.
// entries() takes every kind, so a stray folder in the project still breaks the comparison.
std::set<std::string> example_files()
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(EXAMPLE)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// The lines of a text that are not in the other, in order.
std::vector<std::string> lines_not_in(const std::string& text, const std::string& other)
{
    // Lines are compared whole and by presence, not by count or position: "a\na" against "a" gives
    // nothing, while "b\nb" against "a" gives b twice. A moved line goes unnoticed.
    std::vector<std::string> other_lines, missing;
    std::istringstream b(other);
    for (std::string line; std::getline(b, line);) {
        other_lines.push_back(line);
    }
    std::istringstream a(text);
    for (std::string line; std::getline(a, line);) {
        if (std::find(other_lines.begin(), other_lines.end(), line) == other_lines.end()) {
            missing.push_back(line);
        }
    }
    return missing;
}

class NewTest : public TempDirTest {
protected:
    int make(const std::string& name, const fs::path& package_dir)
    {
        // Both streams are emptied first, so that a test calling make() several times checks only
        // the messages of its last call.
        out.str("");
        err.str("");
        return new_project(name, dir, package_dir, out, err);
    }
    std::ostringstream out, err;
};

TEST(NewName, FollowsTheRuleForFolderProjectAndLibrary)
{
    // The 64 letters here and the 65 in the refused list pin both sides of the length limit.
    const std::vector<std::string> accepted = {"mine", "Mine_2", "a", "pi-controller", "x-y_z9", std::string(64, 'q')};
    for (const std::string& name : accepted) {
        EXPECT_EQ(project_name_problem(name), "") << name;
    }
    const std::string rule = "a letter followed by letters, digits, '-' or '_', at most 64 characters";
    const struct {
        std::string name;
        std::string problem;
    } refused[] = {
        {"", rule},          {"2fast", rule},         {"-rf", rule},           {".hidden", rule},
        {"..", rule},        {"a/b", rule},           {"a\\b", rule},          {"my project", rule},
        {"mine.v2", rule},   {"na\xc3\xafve", rule},  {"x\"y", rule},          {"$HOME", rule},
        {"a;b", rule},       {std::string(65, 'q'), rule},
        {"all", "CMake reserves it"}, {"clean", "CMake reserves it"}, {"test", "CMake reserves it"},
        {"ZERO_CHECK", "CMake reserves it"},
        {"con", "Windows reserves it"}, {"NUL", "Windows reserves it"}, {"Lpt1", "Windows reserves it"},
        {"com9", "Windows reserves it"},
    };
    for (const auto& c : refused) {
        // The problem is matched as a substring. A name accepted by mistake gives an empty string,
        // which holds neither reason, so it fails here too.
        EXPECT_NE(project_name_problem(c.name).find(c.problem), std::string::npos)
            << "'" << c.name << "': " << project_name_problem(c.name);
    }
    // Names that merely start like a device are fine.
    EXPECT_EQ(project_name_problem("console"), "");
    EXPECT_EQ(project_name_problem("com0"), "");
}

TEST_F(NewTest, BadNameIsRefusedWithTheRuleAndWritesNothing)
{
    // Joined to dir, this name would lead to a sibling of the test's folder, which is why the
    // parent is checked as well.
    EXPECT_EQ(make("../escape", dir / "pkg"), 2);
    EXPECT_NE(err.str().find("'../escape' cannot name a project: a project name is a letter"), std::string::npos)
        << err.str();
    EXPECT_TRUE(entries(dir).empty());
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
    // A name with a newline and an escape sequence is refused on one line, its bytes shown.
    EXPECT_EQ(make("a\nb\x1b[2J", dir / "pkg"), 2);
    EXPECT_NE(err.str().find("'a\\nb\\x1b[2J' cannot name a project"), std::string::npos) << err.str();
    const std::string message = err.str();
    // The one newline is the message's own. The name's newline, printed raw, would make it two.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
}

TEST_F(NewTest, WritesTheExampleRenamedAndHintedAtThePackage)
{
    // Nothing creates this folder: the hint is written without the package having to exist. The
    // space in the path shows that the hint is quoted.
    const fs::path package = dir / "some prefix/lib/cmake/simuser";
    ASSERT_EQ(make("mine", package), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(entries(dir), std::set<std::string>{"mine"});  // no temporary folder left
    const fs::path mine = dir / "mine";
    EXPECT_EQ(entries(mine), example_files());

    // The controller as in the tree, byte for byte.
    EXPECT_EQ(read_file(mine / "controller.c"), read_file(EXAMPLE / "controller.c"));

    // CMakeLists.txt: the example's lines but two, the project's name and the hinted package.
    const std::string lists = read_file(mine / "CMakeLists.txt");
    // Compared in both directions: here the lines the new file gained, further down the lines the
    // example lost. Together they show that two lines were replaced and that anything else added
    // is a comment.
    const std::vector<std::string> changed = lines_not_in(lists, read_file(EXAMPLE / "CMakeLists.txt"));
    const std::string hinted = "find_package(simuser REQUIRED HINTS \"" + package.generic_string() + "\")";
    EXPECT_NE(std::find(changed.begin(), changed.end(), "project(mine C)"), changed.end()) << lists;
    EXPECT_NE(std::find(changed.begin(), changed.end(), hinted), changed.end()) << lists;
    for (const auto& line : changed) {
        EXPECT_TRUE(line == "project(mine C)" || line == hinted || line.starts_with("# ")) << line;
    }
    EXPECT_EQ(lines_not_in(read_file(EXAMPLE / "CMakeLists.txt"), lists),
              (std::vector<std::string>{"project(pi-controller C)", "find_package(simuser REQUIRED)"}));

    // The scenario runs the library where the build puts it.
    const Scenario scenario = load_scenario(mine / "scenario.toml", {});
    // The library has not been built, so the paths are normalised as text, which needs no file on
    // disk.
    EXPECT_EQ(scenario.library.lexically_normal(), (mine / "build/mine.so").lexically_normal());
    EXPECT_EQ(lines_not_in(read_file(mine / "scenario.toml"), read_file(EXAMPLE / "scenario.toml")).size(), 1u);

    // Nothing of the example's name is left, and the next steps are printed.
    for (const auto& name : example_files()) {
        // controller.c is copied unchanged, so the example's own controller.c must not mention
        // pi-controller either, or this fails.
        EXPECT_EQ(read_file(mine / name).find("pi-controller"), std::string::npos) << name;
    }
    for (const std::string step : {"cd mine\n", "cmake -S . -B build && cmake --build build", "# build/mine.so",
                                   " run scenario.toml"}) {
        EXPECT_NE(out.str().find(step), std::string::npos) << step << " not in:\n" << out.str();
    }
}

TEST_F(NewTest, PackagePathIsQuotedForCMake)
{
    ASSERT_EQ(make("mine", dir / "a\"b$c\\d"), 0) << err.str();
    const std::string lists = read_file(dir / "mine/CMakeLists.txt");
    // The folder a"b$c\d must appear as a\"b\$c\\d. Unescaped, the quote would end the CMake
    // argument early and the backslash would start an escape.
    const std::string quoted = (dir / "a\\\"b\\$c\\\\d").generic_string();
    EXPECT_NE(lists.find("HINTS \"" + quoted + "\")"), std::string::npos) << lists;
}

TEST_F(NewTest, WithoutAPackageTheFindIsPlainAndThePrefixIsAskedFor)
{
    // An empty path stands for no package found. The project is still written and the status is 0,
    // but err carries advice.
    ASSERT_EQ(make("mine", fs::path()), 0) << err.str();
    EXPECT_EQ(read_file(dir / "mine/CMakeLists.txt"),
              [] {
                  std::string text = read_file(EXAMPLE / "CMakeLists.txt");
                  // Replaces the first occurrence only, 13 being the length of "pi-controller". As
                  // the whole file is compared, the example's CMakeLists.txt must hold the name
                  // just once; without it, replace throws.
                  return text.replace(text.find("pi-controller"), 13, "mine");
              }());
    EXPECT_NE(err.str().find("-DCMAKE_PREFIX_PATH="), std::string::npos) << err.str();
}

TEST_F(NewTest, NeverWritesOverWhatExists)
{
    const struct {
        const char* what;
        void (*make)(const fs::path& at);
    } existing[] = {
        {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a folder with a file",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "controller.c") << "mine, keep it\n";
         }},
        {"a file", [](const fs::path& at) { std::ofstream(at) << "keep\n"; }},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
    };
    for (const auto& e : existing) {
        // Clears the previous case. A dangling link is removed itself, not followed.
        fs::remove_all(dir / "mine");
        e.make(dir / "mine");
        // symlink_status does not follow links, so the dangling link is seen as a link rather than
        // as a missing file.
        const auto before = fs::symlink_status(dir / "mine").type();
        const bool folder = fs::is_directory(dir / "mine");
        const std::set<std::string> inside = folder ? entries(dir / "mine") : std::set<std::string>{};
        EXPECT_EQ(make("mine", dir / "pkg"), 2) << e.what;
        EXPECT_NE(err.str().find("mine already exists"), std::string::npos) << e.what << ": " << err.str();
        EXPECT_EQ(entries(dir), std::set<std::string>{"mine"}) << e.what;
        EXPECT_EQ(fs::symlink_status(dir / "mine").type(), before) << e.what;
        if (folder) {
            EXPECT_EQ(entries(dir / "mine"), inside) << e.what;
            // In the empty folder there is no controller.c, and read_file is expected to give an
            // empty string for it.
            EXPECT_EQ(read_file(dir / "mine/controller.c"), inside.empty() ? "" : "mine, keep it\n") << e.what;
        }
    }
    // Looks at what the last case left behind, so the dangling link must stay last in the list.
    EXPECT_EQ(fs::read_symlink(dir / "mine"), "nowhere");  // the dangling link still leads nowhere
}

TEST_F(NewTest, AFileThatCannotBeWrittenLeavesNothing)
{
    // The first file can be written; the second cannot, as its parent folder does not exist. One
    // good file must not leave a partial project behind.
    const std::vector<ProjectFile> files = {{"CMakeLists.txt", "project(x C)\n"}, {"no-such-folder/x.c", "int x;\n"}};
    const FolderWriteResult result = write_new_folder(dir / "mine", files);
    EXPECT_EQ(result.outcome, FolderWrite::failed);
    EXPECT_NE(result.problem.find("no-such-folder/x.c"), std::string::npos) << result.problem;
    EXPECT_TRUE(entries(dir).empty());
}

// What keeps a folder that appears after the check from being replaced.
TEST_F(NewTest, RenameNoReplaceLeavesAnExistingFolderAlone)
{
    fs::create_directory(dir / "from");
    std::ofstream(dir / "from/new.txt") << "new\n";
    // The empty target matters most: a plain POSIX rename silently replaces an empty folder and
    // refuses only one with contents.
    for (const bool empty : {true, false}) {
        fs::remove_all(dir / "to");
        fs::create_directory(dir / "to");
        if (!empty) {
            std::ofstream(dir / "to/old.txt") << "old\n";
        }
        std::error_code ec;
        rename_no_replace(dir / "from", dir / "to", ec);
        EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
        // The source must survive each refusal, as the next pass and the final rename use it
        // again.
        EXPECT_EQ(read_file(dir / "from/new.txt"), "new\n");
        EXPECT_EQ(entries(dir / "to"), empty ? std::set<std::string>{} : std::set<std::string>{"old.txt"});
    }
    // With the target gone the same call succeeds, so the refusals above came from the existing
    // folder alone.
    fs::remove_all(dir / "to");
    std::error_code ec;
    rename_no_replace(dir / "from", dir / "to", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(read_file(dir / "to/new.txt"), "new\n");
    EXPECT_FALSE(fs::exists(dir / "from"));
}

}  // namespace
