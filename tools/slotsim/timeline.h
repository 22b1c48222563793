// What "slotsim run" saw of a run over time, and the SVG picture of it
// (svg.cpp; standard C++ and stdio only).
#pragma once
#include <string>
#include <vector>

// One status message: where the job stood at wall-clock second t.
struct TIMELINE_SAMPLE {
    double t;         // seconds since vorrin started
    double fraction;  // fraction done 0..1 (the last one known when the message had none)
    double cpu;       // CPU seconds (the last one known when the message had none)
};

// A moment worth a vertical marker: a control message sent, a task
// boundary, a checkpoint, a kill by slotsim, the client's side (heartbeats
// stop, the client process ends, vorrin finds the client lost), vorrin's
// exit with its status, and how each task ended as vorrin's log tells it:
// finished (exit code 0), failed (crashed, a non-zero exit code, could not
// start: the job ends there) or ended at its time limit (which counts as
// finished: the job goes on).
enum {
    MARK_CONTROL = 1,
    MARK_TASK = 2,
    MARK_CHECKPOINT = 3,
    MARK_KILL = 4,
    MARK_CLIENT = 5,
    MARK_EXIT = 6,
    MARK_TASK_DONE = 7,
    MARK_TASK_FAILED = 8,
    MARK_TIME_LIMIT = 9,
};
struct TIMELINE_MARK {
    double t;           // seconds since vorrin started
    int kind;           // MARK_ kind
    std::string label;  // short text, plain (escaped when written)
};

// A stretch of the run worth a shaded band: the finishing phase (every
// task done: the job's processes are ended and the output packed; then the
// final pause in which the last status goes out).
struct TIMELINE_PHASE {
    double from;        // seconds since vorrin started
    double to;          // seconds since vorrin started, >= from
    std::string label;  // short text, plain
};

struct TIMELINE {
    std::vector<TIMELINE_SAMPLE> samples;  // in time order
    std::vector<TIMELINE_MARK> marks;      // in the order they were seen (about time order)
    std::vector<TIMELINE_PHASE> phases;    // in time order
    double end = 0;                        // seconds until vorrin ended
    std::string title;                     // e.g. the job directory
};

// Writes the picture to path: fraction done (left axis, 0..1) and CPU time
// (right axis, seconds) against wall time, with a dashed vertical line per
// mark and a shaded band per phase, the axes labelled.  Labels go into rows
// so that no two overlap (by an estimate of their width); a label for which
// no row has room is left out, its line keeps it as a <title>.  The
// document is well-formed XML; the series are <polyline id="fraction"> and
// <polyline id="cpu">, the marks <line id="mark_N"
// class="control|task|checkpoint|kill|client|exit|task_done|task_failed|time_limit">
// with their labels <text class="label" id="label_N">, the phases <rect
// id="phase_N" class="phase">.  A failed task's line is solid and wider than
// the dashed others.  Returns true when the file was written whole.
bool write_timeline_svg(const std::string& path, const TIMELINE& timeline);

// The width that write_timeline_svg reckons for a label of n characters at
// its label size, in pixels: a generous average for sans-serif text.
double timeline_label_width(size_t n);
