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

// A moment worth a vertical marker.
enum { MARK_CONTROL = 1, MARK_TASK = 2, MARK_CHECKPOINT = 3, MARK_KILL = 4 };
struct TIMELINE_MARK {
    double t;           // seconds since vorrin started
    int kind;           // MARK_ kind
    std::string label;  // short text, plain (escaped when written)
};

struct TIMELINE {
    std::vector<TIMELINE_SAMPLE> samples;  // in time order
    std::vector<TIMELINE_MARK> marks;      // in time order
    double end = 0;                        // seconds until vorrin ended
    std::string title;                     // e.g. the job directory
};

// Writes the picture to path: fraction done (left axis, 0..1) and CPU time
// (right axis, seconds) against wall time, with a dashed vertical line and a
// label per mark, the axes labelled.  The document is well-formed XML; the
// series are <polyline id="fraction"> and <polyline id="cpu">, the marks
// <line id="mark_N" class="control|task|checkpoint|kill">.  Returns true
// when the file was written whole.
bool write_timeline_svg(const std::string& path, const TIMELINE& timeline);
