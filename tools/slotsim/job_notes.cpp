// What slotsim tells an administrator about the elements of job.xml that the
// runner's reader passed over: where each one is, and the name it was
// probably meant to be.  The reader records them and finds the hint
// (runner/job.h); this file only words them by task.
#include <string>
#include <vector>

#include "runner/job.h"
#include "tools/slotsim/slotsim.h"

namespace {

void add_level(std::vector<std::string>& out, const std::string& where, const char* level,
               const std::vector<std::string>& tags) {
    for (const std::string& tag : tags) {
        std::string hint = job_element_hint(tag, level);
        out.push_back(where + ": unknown element <" + tag + ">" + (hint.empty() ? "" : ", " + hint) +
                      " (the runner passes over it and what it holds, with a line in stderr.txt)");
    }
}

}  // namespace

std::vector<std::string> passed_over_elements(const JOB_DESC& job) {
    std::vector<std::string> out;
    add_level(out, "job_desc", "job_desc", job.unknown_elements);
    for (size_t i = 0; i < job.tasks.size(); i++)
        add_level(out, "task " + std::to_string(i + 1), "task", job.tasks[i].unknown_elements);
    for (size_t i = 0; i < job.daemons.size(); i++)
        add_level(out, "daemon " + std::to_string(i + 1), "task", job.daemons[i].unknown_elements);
    add_level(out, "unzip_input", "unzip_input", job.unzip_input.unknown_elements);
    add_level(out, "zip_output", "zip_output", job.zip_output.unknown_elements);
    // The reader records the first ones only.
    if (job.unknown_elements_more > 0)
        out.push_back(std::to_string(job.unknown_elements_more) +
                      " more unknown elements, which the reader counts but does not record");
    return out;
}
