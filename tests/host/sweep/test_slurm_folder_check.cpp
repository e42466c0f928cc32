// The decision of the check that the nodes see a Slurm sweep's folder, from how its job
// ended: refused only when the job's exit status says what the node lacks, submitted with a
// warning when Slurm cannot tell (cancelled, preempted, purged), never refused on a guess.
// The check against the real cluster is in sweep/slurm_sweep.sh.
#include "sweep/slurm_folder_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(SlurmFolderCheck, RefusesOnlyWhatTheJobSaysTheNodeLacks)
{
    const FolderCheckRequest request{"/site/out", "/site/bin/simhost", "/site/sweep.toml", {}, 60.0};
    struct Case {
        bool answered;
        FolderCheckJobEnd end;
        FolderCheckVerdict::Outcome outcome;
        std::string said;  // in why
    };
    const Case cases[] = {
        {true, {}, FolderCheckVerdict::seen, ""},  // the answer came before Slurm said anything
        {false, {"COMPLETED", 0, "n2"}, FolderCheckVerdict::seen, ""},  // the answer not yet visible here
        {false, {"FAILED", 3, "n2"}, FolderCheckVerdict::unseen,
         "the nodes cannot see the output folder /site/out: a job on the cluster (job 7 on n2) did not find the file "
         "simhost had just written into /site/out/slurm"},
        {false, {"FAILED", 4, "n2"}, FolderCheckVerdict::unseen, "found no program to run at /site/bin/simhost"},
        {false, {"FAILED", 5, "n1"}, FolderCheckVerdict::unseen, "(job 7 on n1) could not read /site/sweep.toml"},
        {false, {"FAILED", 6, "n2"}, FolderCheckVerdict::unseen, "cannot write in it"},
        {false, {"CANCELLED", 0, "n2"}, FolderCheckVerdict::unknown, "(Slurm: JobState=CANCELLED ExitCode=0)"},
        {false, {"NODE_FAIL", std::nullopt, "n3"}, FolderCheckVerdict::unknown, "(Slurm: JobState=NODE_FAIL)"},
        {false, {"FAILED", 1, "n2"}, FolderCheckVerdict::unknown, "ended without an answer"},
        {false, {}, FolderCheckVerdict::unknown, "(job 7) ended without an answer (Slurm no longer says how it ended)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end.state + " " + std::to_string(c.end.exit_code.value_or(-1)));
        const FolderCheckVerdict v = judge_folder_check(request, "7", c.answered, c.end);
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_NE(v.why.find(c.said), std::string::npos) << v.why;
        if (v.outcome == FolderCheckVerdict::unseen) {
            EXPECT_NE(v.why.find("nothing was submitted (--no-folder-check submits without this check)"), std::string::npos)
                << v.why;
        }
    }
}

}  // namespace
