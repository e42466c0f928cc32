// The dynamic loader's search for a needed library, from the files alone: the order of
// DT_RPATH, LD_LIBRARY_PATH, DT_RUNPATH and the system's folders, $ORIGIN, names with a
// slash, files of another class or machine skipped, and ld.so.conf with its includes.
#include "host_test.h"
#include "library/elf_reader.h"
#include "library/needed_libraries.h"

#include <fstream>
#include <iterator>

namespace {

class NeededLibraries : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        std::ifstream in(CONTROLLER_LIBRARY, std::ios::binary);
        elf_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GT(elf_.size(), 64u);
    }
    // An ELF file called name in folder, of this machine or, changed, of another class.
    fs::path library(const std::string& folder, const std::string& name, bool other_class = false) const
    {
        fs::create_directories(dir / folder);
        std::string bytes = elf_;
        if (other_class) {
            bytes[4] = bytes[4] == 2 ? 1 : 2;
        }
        const fs::path p = dir / folder / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // The search of a 64-bit little-endian x86-64 object in dir/top, with no system folders.
    LibrarySearch search() const
    {
        LibrarySearch s;
        s.origin = dir / "top";
        s.elf_class = static_cast<unsigned char>(elf_[4]);
        s.elf_data = static_cast<unsigned char>(elf_[5]);
        s.elf_machine = static_cast<unsigned char>(elf_[18]) | static_cast<unsigned char>(elf_[19]) << 8;
        return s;
    }
    std::string elf_;
};

TEST_F(NeededLibraries, TheLoadersOrderOfSearchPaths)
{
    for (const char* folder : {"rpath", "env", "runpath", "system"}) {
        library(folder, "libx.so");
    }
    LibrarySearch s = search();
    s.system_dirs = {dir / "system"};
    auto found_in = [&](const LibrarySearch& where) {
        const NeededLibrary n = find_needed("libx.so", where);
        return n.path ? n.path->parent_path().filename().string() + " via " + n.via : "nowhere: " + n.looked;
    };
    EXPECT_EQ(found_in(s), "system via a system folder");
    s.runpath = (dir / "runpath").string();
    EXPECT_EQ(found_in(s), "runpath via RUNPATH " + (dir / "runpath").string());
    s.ld_library_path = (dir / "none").string() + ":" + (dir / "env").string();
    EXPECT_EQ(found_in(s), "env via LD_LIBRARY_PATH " + (dir / "env").string());
    s.rpath = (dir / "rpath").string();
    EXPECT_EQ(found_in(s), "env via LD_LIBRARY_PATH " + (dir / "env").string());  // RPATH is ignored beside RUNPATH
    s.runpath.reset();
    EXPECT_EQ(found_in(s), "rpath via RPATH " + (dir / "rpath").string());         // and first without it
}

TEST_F(NeededLibraries, OriginIsTheObjectsOwnFolder)
{
    library("top/deps", "libx.so");
    LibrarySearch s = search();
    for (const std::string entry : {"$ORIGIN/deps", "${ORIGIN}/deps", "/nowhere:$ORIGIN/deps"}) {
        SCOPED_TRACE(entry);
        s.runpath = entry;
        const NeededLibrary n = find_needed("libx.so", s);
        ASSERT_TRUE(n.path);
        EXPECT_EQ(*n.path, dir / "top/deps/libx.so");
        EXPECT_TRUE(n.through_origin);
        EXPECT_FALSE(n.in_system_dir);
    }
    // A token simhost does not expand is said, not guessed at.
    s.runpath = "$LIB/deps";
    const NeededLibrary n = find_needed("libx.so", s);
    EXPECT_FALSE(n.path);
    EXPECT_NE(n.looked.find("RUNPATH $LIB/deps (not looked in"), std::string::npos) << n.looked;
}

TEST_F(NeededLibraries, AFileOfAnotherClassIsSkipped)
{
    library("wrong", "libx.so", true);
    library("right", "libx.so");
    LibrarySearch s = search();
    s.runpath = (dir / "wrong").string();
    EXPECT_FALSE(find_needed("libx.so", s).path);
    s.runpath = (dir / "wrong").string() + ":" + (dir / "right").string();
    EXPECT_EQ(find_needed("libx.so", s).path, dir / "right/libx.so");
    std::ofstream(dir / "right/libtext.so") << "not a library";
    EXPECT_FALSE(find_needed("libtext.so", s).path);
}

TEST_F(NeededLibraries, ANameWithASlashIsAPath)
{
    const fs::path p = library("elsewhere", "liby.so");
    LibrarySearch s = search();
    s.runpath = (dir / "elsewhere").string();
    const NeededLibrary n = find_needed(p.string(), s);
    EXPECT_EQ(n.path, p);
    EXPECT_EQ(n.via, "its own path");
    EXPECT_FALSE(find_needed((dir / "gone/liby.so").string(), s).path);
}

TEST_F(NeededLibraries, NotFoundSaysWhereTheLoaderLooks)
{
    LibrarySearch s = search();
    s.rpath = "$ORIGIN/lib";
    const NeededLibrary n = find_needed("libz-not-here.so", s);
    EXPECT_FALSE(n.path);
    EXPECT_NE(n.looked.find("RPATH $ORIGIN/lib = " + (dir / "top/lib").string()), std::string::npos) << n.looked;
    EXPECT_NE(n.looked.find("the system's library folders"), std::string::npos) << n.looked;
}

TEST_F(NeededLibraries, LdSoConfAndItsIncludes)
{
    fs::create_directories(dir / "conf.d");
    write("ld.so.conf", "# comment\ninclude conf.d/*.conf\n/opt/first # trailing comment\n");
    write("conf.d/b.conf", "/opt/b\n");
    write("conf.d/a.conf", "/opt/a1 /opt/a2\n\nhwcap 0 nosegneg\n");
    write("conf.d/skip.txt", "/opt/not-a-conf\n");
    const auto dirs = system_library_dirs(2, 62, dir / "ld.so.conf");
    ASSERT_GE(dirs.size(), 4u);
    EXPECT_EQ(std::vector<fs::path>(dirs.begin(), dirs.begin() + 4),
              (std::vector<fs::path>{"/opt/a1", "/opt/a2", "/opt/b", "/opt/first"}));
    // Then the loader's own folders, the machine's multiarch ones first.
    EXPECT_EQ(dirs[4], "/lib/x86_64-linux-gnu");
    EXPECT_EQ(dirs.back(), "/usr/lib");
    EXPECT_EQ(std::count(dirs.begin(), dirs.end(), fs::path("/opt/not-a-conf")), 0);
}

// On this machine: the libraries simhost itself needs are all where the loader finds them.
TEST(NeededLibrariesHere, SimhostsOwnNeedsAreFound)
{
    std::ifstream in(SIMHOST_PROGRAM, std::ios::binary);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const LibraryFacts facts = read_elf(data);
    ASSERT_FALSE(facts.needs.empty());
    const NeedsCheck check = check_needs(SIMHOST_PROGRAM, facts);
    for (const NeededLibrary& n : check.direct) {
        EXPECT_TRUE(n.path) << n.name << ": " << n.looked;
    }
}

}  // namespace
