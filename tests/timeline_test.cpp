// The timeline picture of "slotsim run" (tools/slotsim/svg.cpp): written from
// a made-up run with many marks close together, read back with the system's
// XML reader, and its labels measured the way the picture reckons them.
// Portable: runs natively and under Wine.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/xml.h"
#include "tests/test_util.h"
#include "tools/slotsim/timeline.h"

namespace {

struct SVG_TEXT {
    std::string cls, id, content;
    double x = 0, y = 0;
    bool at_end = false;  // text-anchor="end"
};

struct SVG_PARSED {
    bool whole = false;                   // <svg> first and </svg> reached
    std::vector<SVG_TEXT> texts;          // every <text> with its content
    std::vector<std::string> line_ids;    // ids of the mark lines, in order
    std::vector<std::string> line_classes;
    std::vector<std::string> line_titles;  // the <title> inside each mark line
    std::vector<bool> line_dashed;         // each mark line has a stroke-dasharray
    std::vector<double> phase_x, phase_width;
};

// The value of attribute name in a tag's attribute text, "" when absent.
std::string attribute(const char* attrs, const char* name) {
    std::string text = std::string(" ") + attrs;
    std::string key = std::string(" ") + name + "=\"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

// The reader moves each '/' of a tag (those of attribute values too) into
// the tag text: the element's name is what comes before the first one.
std::string element_name(const char* tag) {
    std::string t = tag;
    if (!t.empty() && t[0] == '/') return t;
    return t.substr(0, t.find('/'));
}

SVG_PARSED parse(const std::string& path) {
    SVG_PARSED out;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return out;
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    static char attrs[65536];
    bool first = true, in_mark_line = false;
    SVG_TEXT* open_text = nullptr;
    while (!xp.next_tag(attrs, sizeof attrs)) {
        if (!xp.at_tag) {
            if (open_text) open_text->content += xp.tag_text;
            if (in_mark_line && out.line_titles.size() < out.line_ids.size()) out.line_titles.push_back(xp.tag_text);
            continue;
        }
        if (xp.tag_text[0] == '?') continue;
        std::string name = element_name(xp.tag_text);
        if (first) {
            first = false;
            if (name != "svg") break;
        }
        if (name == "/svg") out.whole = true;
        if (name == "text") {
            SVG_TEXT t;
            t.cls = attribute(attrs, "class");
            t.id = attribute(attrs, "id");
            t.x = atof(attribute(attrs, "x").c_str());
            t.y = atof(attribute(attrs, "y").c_str());
            t.at_end = attribute(attrs, "text-anchor") == "end";
            out.texts.push_back(t);
            open_text = &out.texts.back();
        } else if (name == "/text") {
            open_text = nullptr;
        } else if (name == "line" && attribute(attrs, "id").compare(0, 5, "mark_") == 0) {
            out.line_ids.push_back(attribute(attrs, "id"));
            out.line_classes.push_back(attribute(attrs, "class"));
            out.line_dashed.push_back(!attribute(attrs, "stroke-dasharray").empty());
            in_mark_line = true;
        } else if (name == "/line") {
            in_mark_line = false;
        } else if (name == "rect" && attribute(attrs, "class") == "phase") {
            out.phase_x.push_back(atof(attribute(attrs, "x").c_str()));
            out.phase_width.push_back(atof(attribute(attrs, "width").c_str()));
        }
    }
    fclose(f);
    return out;
}

// A run of 30 s: a checkpoint every half second, two requests 0.2 s apart,
// the first task's end where the second starts, the second's time limit,
// heartbeats that stop, the lost client, the finishing phase and the exit.
TIMELINE busy_run() {
    TIMELINE tl;
    tl.title = "slotsim run busy";
    tl.end = 30;
    for (int k = 0; k <= 60; k++) tl.samples.push_back(TIMELINE_SAMPLE{k * 0.5, k / 60.0, k * 0.25});
    for (int k = 1; k < 56; k++) {
        char label[64];
        snprintf(label, sizeof label, "checkpoint %.1f s", k * 0.25);
        tl.marks.push_back(TIMELINE_MARK{k * 0.5, MARK_CHECKPOINT, label});
    }
    tl.marks.push_back(TIMELINE_MARK{5.0, MARK_CONTROL, "suspend"});
    tl.marks.push_back(TIMELINE_MARK{5.2, MARK_CONTROL, "resume"});
    tl.marks.push_back(TIMELINE_MARK{10.0, MARK_TASK_DONE, "task 1 finished"});
    tl.marks.push_back(TIMELINE_MARK{10.0, MARK_TASK, "task 2 starts"});
    tl.marks.push_back(TIMELINE_MARK{20.0, MARK_CLIENT, "heartbeats stop"});
    tl.marks.push_back(TIMELINE_MARK{27.0, MARK_TIME_LIMIT, "task 2 reached its time limit (17 s)"});
    tl.marks.push_back(TIMELINE_MARK{27.0, MARK_TASK, "all 2 tasks done"});
    tl.marks.push_back(TIMELINE_MARK{29.5, MARK_CLIENT, "client lost (no heartbeat)"});
    tl.marks.push_back(TIMELINE_MARK{30.0, MARK_EXIT, "exit 0"});
    tl.phases.push_back(TIMELINE_PHASE{27.0, 28.0, "ending the job's processes, packing"});
    tl.phases.push_back(TIMELINE_PHASE{28.0, 30.0, "final pause"});
    return tl;
}

TEST(Timeline, LabelsNeverOverlapAndTheTellingOnesAreShown) {
    TEMP_DIR dir("timeline");
    ASSERT_TRUE(dir.made());
    std::string path = dir.path("busy.svg");
    TIMELINE tl = busy_run();
    ASSERT_TRUE(write_timeline_svg(path, tl));
    SVG_PARSED svg = parse(path);
    ASSERT_TRUE(svg.whole) << read_whole_file(path);

    // Every mark has its line, of its kind, with its label as the title.
    ASSERT_EQ(svg.line_ids.size(), tl.marks.size());
    const char* const kinds[] = {"",     "control",   "task",        "checkpoint", "kill",
                                 "client", "exit",      "task_done", "task_failed", "time_limit"};
    for (size_t i = 0; i < tl.marks.size(); i++) {
        EXPECT_EQ(svg.line_ids[i], "mark_" + std::to_string(i));
        EXPECT_EQ(svg.line_classes[i], kinds[tl.marks[i].kind]) << i;
        ASSERT_LT(i, svg.line_titles.size());
        EXPECT_EQ(svg.line_titles[i], tl.marks[i].label);
        EXPECT_TRUE(svg.line_dashed[i]) << tl.marks[i].label;
    }

    // No two labels of one row (the same y) cover each other, with the
    // width the picture reckons; all of them stay on the canvas.
    std::vector<const SVG_TEXT*> labels;
    for (const SVG_TEXT& t : svg.texts)
        if (t.cls == "label" || t.cls == "phase_label") labels.push_back(&t);
    auto span = [](const SVG_TEXT& t, double& from, double& to) {
        double w = timeline_label_width(t.content.size());
        from = t.at_end ? t.x - w : t.x;
        to = t.at_end ? t.x : t.x + w;
    };
    for (size_t a = 0; a < labels.size(); a++) {
        double fa, ta;
        span(*labels[a], fa, ta);
        EXPECT_GE(fa, 0) << labels[a]->content;
        EXPECT_LE(ta, 960) << labels[a]->content;
        for (size_t b = a + 1; b < labels.size(); b++) {
            if (labels[a]->y != labels[b]->y) continue;
            double fb, tb;
            span(*labels[b], fb, tb);
            EXPECT_TRUE(ta <= fb || tb <= fa)
                << "\"" << labels[a]->content << "\" and \"" << labels[b]->content << "\" overlap at y " << labels[a]->y;
        }
    }

    // The run's end, the client's side and the requests always get a label;
    // of 55 checkpoints half a second apart only some have room.
    std::vector<std::string> shown;
    size_t checkpoints = 0;
    for (const SVG_TEXT* t : labels) {
        shown.push_back(t->content);
        checkpoints += t->content.compare(0, 11, "checkpoint ") == 0;
    }
    for (const char* must : {"exit 0", "client lost (no heartbeat)", "heartbeats stop", "suspend", "resume",
                             "task 1 finished", "task 2 starts", "task 2 reached its time limit (17 s)",
                             "all 2 tasks done", "final pause", "ending the job's processes, packing"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), must), shown.end()) << "no label " << must;
    EXPECT_GT(checkpoints, 0u);
    EXPECT_LT(checkpoints, 55u);

    // The two phases as bands, one after the other.
    ASSERT_EQ(svg.phase_x.size(), 2u);
    EXPECT_GT(svg.phase_width[0], 0);
    EXPECT_NEAR(svg.phase_x[0] + svg.phase_width[0], svg.phase_x[1], 0.2);
    EXPECT_GT(svg.phase_width[1], svg.phase_width[0]);
}

// A task that failed ends the job: among as many checkpoints as there is
// room for, its mark is a solid line with its label shown, and the legend
// names every kind of task end.
TEST(Timeline, FailedTaskStandsOutAmongTheCheckpoints) {
    TEMP_DIR dir("timeline");
    ASSERT_TRUE(dir.made());
    std::string path = dir.path("failed.svg");
    TIMELINE tl;
    tl.end = 11;
    for (int k = 0; k <= 40; k++) tl.samples.push_back(TIMELINE_SAMPLE{k * 0.25, 0.5, k * 0.1});
    for (int k = 1; k < 40; k++) {
        char label[64];
        snprintf(label, sizeof label, "checkpoint %.1f s", k * 0.1);
        tl.marks.push_back(TIMELINE_MARK{k * 0.25, MARK_CHECKPOINT, label});
    }
    tl.marks.push_back(TIMELINE_MARK{4.5, MARK_TASK_DONE, "task 1 finished"});
    tl.marks.push_back(TIMELINE_MARK{9.0, MARK_TASK_FAILED, "task 2 crashed (access violation)"});
    tl.marks.push_back(TIMELINE_MARK{11.0, MARK_EXIT, "exit 195"});
    ASSERT_TRUE(write_timeline_svg(path, tl));
    SVG_PARSED svg = parse(path);
    ASSERT_TRUE(svg.whole) << read_whole_file(path);
    ASSERT_EQ(svg.line_ids.size(), tl.marks.size());
    size_t failed = tl.marks.size() - 2;
    EXPECT_EQ(svg.line_classes[failed], "task_failed");
    EXPECT_FALSE(svg.line_dashed[failed]) << "the failure's line is solid";
    EXPECT_EQ(svg.line_classes[failed - 1], "task_done");
    EXPECT_TRUE(svg.line_dashed[failed - 1]);
    std::vector<std::string> shown, legend;
    for (const SVG_TEXT& t : svg.texts) {
        if (t.cls == "label") shown.push_back(t.content);
        if (t.cls.empty() && t.id.empty()) legend.push_back(t.content);
    }
    for (const char* must : {"task 2 crashed (access violation)", "exit 195", "task 1 finished"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), must), shown.end()) << "no label " << must;
    for (const char* must : {"task finished", "task failed", "time limit"})
        EXPECT_NE(std::find(legend.begin(), legend.end(), must), legend.end()) << "no legend entry " << must;
}

TEST(Timeline, LabelAtTheRightEdgeEndsAtItsLine) {
    TEMP_DIR dir("timeline");
    ASSERT_TRUE(dir.made());
    std::string path = dir.path("edge.svg");
    TIMELINE tl;
    tl.end = 10;
    tl.samples.push_back(TIMELINE_SAMPLE{0, 0, 0});
    tl.samples.push_back(TIMELINE_SAMPLE{10, 1, 2});
    tl.marks.push_back(TIMELINE_MARK{10, MARK_EXIT, "exit 0xC0000005 (access violation)"});
    ASSERT_TRUE(write_timeline_svg(path, tl));
    SVG_PARSED svg = parse(path);
    ASSERT_TRUE(svg.whole);
    const SVG_TEXT* label = nullptr;
    for (const SVG_TEXT& t : svg.texts)
        if (t.cls == "label") label = &t;
    ASSERT_TRUE(label) << read_whole_file(path);
    EXPECT_TRUE(label->at_end) << read_whole_file(path);
    EXPECT_EQ(label->content, "exit 0xC0000005 (access violation)");
}

}  // namespace
