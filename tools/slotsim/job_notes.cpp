// What slotsim tells an administrator about the elements of job.xml that the
// runner's reader passed over: where each one is, and the name it was
// probably meant to be.  The reader records them (runner/job.h); this file
// only words them.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "runner/job.h"
#include "support/xml.h"
#include "tools/slotsim/slotsim.h"

namespace {

struct LEVEL {
    const char* name;            // the element the level is inside
    const char* const* known;    // the names it takes
};

const LEVEL LEVELS[] = {
    {"job_desc", JOB_ROOT_ELEMENTS},
    {"task", JOB_TASK_ELEMENTS},
    {"unzip_input", JOB_UNZIP_INPUT_ELEMENTS},
    {"zip_output", JOB_ZIP_OUTPUT_ELEMENTS},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// Edits (insertions, deletions, replacements, swaps of two neighbours)
// between a and b, case ignored.
size_t edit_distance(const std::string& a, const std::string& b) {
    size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; i++) d[i][0] = i;
    for (size_t j = 0; j <= m; j++) d[0][j] = j;
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// The known name that name is a near miss of, or "": a few edits for its
// length, or the start of a longer name (checkpoint_file).
std::string near_name(const std::string& name, const char* const* known) {
    size_t allowed = name.size() <= 4 ? 1 : name.size() <= 8 ? 2 : 3;
    std::string best;
    size_t best_distance = allowed + 1;
    for (const char* const* k = known; *k; k++) {
        size_t d = edit_distance(name, *k);
        if (d < best_distance) {
            best = *k;
            best_distance = d;
        }
    }
    if (!best.empty()) return best;
    for (const char* const* k = known; *k; k++) {
        if (name.size() >= 6 && strlen(*k) > name.size() && _strnicmp(*k, name.c_str(), name.size()) == 0) return *k;
    }
    return "";
}

// The hint for an element that level does not take: a near name of the
// level, or where that name belongs instead; "" when neither.
std::string hint_for(const std::string& tag, const LEVEL& level) {
    std::string name = !tag.empty() && tag.back() == '/' ? tag.substr(0, tag.size() - 1) : tag;
    std::string homes;
    for (const LEVEL& other : LEVELS) {
        if (&other == &level) continue;
        for (const char* const* k = other.known; *k; k++) {
            if (name == *k) homes += std::string(homes.empty() ? "" : " or ") + "<" + other.name + ">";
        }
    }
    if (!homes.empty()) return "; <" + name + "> belongs inside " + homes;
    std::string near = near_name(name, level.known);
    if (near.empty()) return "";
    bool only_case = _stricmp(near.c_str(), name.c_str()) == 0;
    return ", did you mean <" + near + ">?" + (only_case ? " (names are case-sensitive)" : "");
}

void add_level(std::vector<std::string>& out, const std::string& where, const LEVEL& level,
               const std::vector<std::string>& tags, const char* consequence) {
    for (const std::string& tag : tags)
        out.push_back(where + ": unknown element <" + tag + ">" + hint_for(tag, level) + " (" + consequence + ")");
}

}  // namespace

std::vector<std::string> passed_over_elements(const JOB_DESC& job) {
    std::vector<std::string> out;
    add_level(out, "job_desc", LEVELS[0], job.unknown_elements,
              "the runner passes over it and what it holds, with a message on its standard error");
    for (size_t i = 0; i < job.tasks.size(); i++)
        add_level(out, "task " + std::to_string(i + 1), LEVELS[1], job.tasks[i].unknown_elements,
                  "the runner passes over it silently");
    for (size_t i = 0; i < job.daemons.size(); i++)
        add_level(out, "daemon " + std::to_string(i + 1), LEVELS[1], job.daemons[i].unknown_elements,
                  "the runner passes over it silently");
    add_level(out, "unzip_input", LEVELS[2], job.unzip_input.unknown_elements,
              "the runner passes over it, with a message on its standard error");
    add_level(out, "zip_output", LEVELS[3], job.zip_output.unknown_elements,
              "the runner passes over it, with a message on its standard error");
    return out;
}

std::string root_element_problem(const std::string& path) {
    FILE* f = open_path(path.c_str(), "r");
    if (!f) return "";
    TEXT_STREAM stream(f);
    XML_READER xp(&stream);
    std::string root;
    while (!xp.next_tag()) {
        if (!xp.at_tag) break;
        if (xp.tag_text[0] == '?' || xp.tag_text[0] == '!') continue;
        root = xp.tag_text;
        break;
    }
    fclose(f);
    if (root.empty() || root == "job_desc") return "";
    if (root.back() == '/') root.pop_back();
    static const char* const ROOT[] = {"job_desc", nullptr};
    std::string text = "the document's root element is <" + root + ">, not <job_desc>";
    if (!near_name(root, ROOT).empty()) text = "the document's root element is <" + root + ">, did you mean <job_desc>?";
    return text;
}
