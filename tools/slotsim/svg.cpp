// The timeline picture of a run as SVG: two series on one time axis, a
// marker per control message, task boundary, task end, checkpoint, kill,
// event of the client's side and the exit, and bands for the finishing
// phase.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "tools/slotsim/timeline.h"

namespace {

// Plot area inside a fixed canvas; the margins hold the axes' labels.
const double WIDTH = 960, HEIGHT = 480;
const double LEFT = 70, RIGHT = 890, TOP = 50, BOTTOM = 400;

std::string xml_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (c < 0x20) out += ' ';
        else if (c >= 0x80) out += '?';  // the document is declared UTF-8; keep it ASCII
        else out += (char)c;
    }
    return out;
}

// A round step for about `ticks` intervals over 0..range (1, 2 or 5 times a power of 10).
double nice_step(double range, int ticks) {
    double raw = range / ticks;
    if (!(raw > 0)) return 1;
    double p = pow(10, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * p) return m * p;
    return 10 * p;
}

const char* mark_class(int kind) {
    switch (kind) {
    case MARK_CONTROL: return "control";
    case MARK_TASK: return "task";
    case MARK_CHECKPOINT: return "checkpoint";
    case MARK_CLIENT: return "client";
    case MARK_EXIT: return "exit";
    case MARK_TASK_DONE: return "task_done";
    case MARK_TASK_FAILED: return "task_failed";
    case MARK_TIME_LIMIT: return "time_limit";
    default: return "kill";
    }
}

const char* mark_colour(int kind) {
    switch (kind) {
    case MARK_CONTROL: return "#d62728";
    case MARK_TASK: return "#2ca02c";
    case MARK_CHECKPOINT: return "#9467bd";
    case MARK_CLIENT: return "#8c564b";
    case MARK_EXIT: return "#17becf";
    case MARK_TASK_DONE: return "#bcbd22";
    case MARK_TASK_FAILED: return "#a50f15";
    case MARK_TIME_LIMIT: return "#e377c2";
    default: return "#000000";
    }
}

// Which labels get a row first when there is not room for all: the run's
// end, a failed task and the client's side before the requests, time
// limits and task boundaries, the checkpoints (there may be hundreds) last.
int label_rank(int kind) {
    switch (kind) {
    case MARK_EXIT: return 0;
    case MARK_TASK_FAILED: return 0;
    case MARK_CLIENT: return 1;
    case MARK_KILL: return 2;
    case MARK_TIME_LIMIT: return 2;
    case MARK_CONTROL: return 3;
    case MARK_TASK: return 4;
    case MARK_TASK_DONE: return 4;
    default: return 5;
    }
}

const double LABEL_SIZE = 10;  // font size of the labels, px
const double ROW_HEIGHT = 12;  // px between label rows
const int MARK_ROWS = 8;       // rows of mark labels under the top of the plot
const int PHASE_ROWS = 3;      // rows of phase labels over its bottom

// Rows of labels, each a list of the horizontal spans taken in it.
struct LABEL_ROWS {
    std::vector<std::vector<std::pair<double, double>>> rows;
    explicit LABEL_ROWS(int n) : rows((size_t)n) {}

    // The first row in which [from, to] meets no span (with a gap of 4 px),
    // which then takes it; -1 when none has room.
    int place(double from, double to) {
        for (size_t r = 0; r < rows.size(); r++) {
            bool free = true;
            for (const auto& span : rows[r]) {
                if (from < span.second + 4 && span.first < to + 4) {
                    free = false;
                    break;
                }
            }
            if (free) {
                rows[r].push_back({from, to});
                return (int)r;
            }
        }
        return -1;
    }
};

// Where a label at x goes: right of the line, or left of it when it would
// run off the canvas.  Sets the span and the anchor.
void label_span(double x, size_t chars, double& from, double& to, bool& at_end) {
    double w = timeline_label_width(chars);
    at_end = x + 2 + w > WIDTH - 2;
    from = at_end ? x - 2 - w : x + 2;
    to = at_end ? x - 2 : x + 2 + w;
}

}  // namespace

double timeline_label_width(size_t n) { return 0.62 * LABEL_SIZE * (double)n; }

namespace {

// The picture's scales and the file it goes to, shared by its parts.
struct PLOT {
    FILE* f = nullptr;
    double t_max = 1;     // right end of the time axis, s (a whole number of t_step)
    double t_step = 1;    // between the time ticks, s
    double cpu_max = 1;   // top of the CPU axis, s (a whole number of cpu_step)
    double cpu_step = 1;  // between the CPU ticks, s
    double X(double t) const { return LEFT + (RIGHT - LEFT) * t / t_max; }
    double Y_frac(double fr) const { return BOTTOM - (BOTTOM - TOP) * std::min(1.0, std::max(0.0, fr)); }
    double Y_cpu(double c) const { return BOTTOM - (BOTTOM - TOP) * std::min(1.0, std::max(0.0, c / cpu_max)); }
};

// The axes' ends and ticks: the run's whole time and its largest CPU time,
// rounded up to whole steps.
void plot_scales(PLOT& plot, const TIMELINE& tl) {
    double t_max = tl.end;
    double cpu_max = 0;
    for (const TIMELINE_SAMPLE& s : tl.samples) {
        t_max = std::max(t_max, s.t);
        cpu_max = std::max(cpu_max, s.cpu);
    }
    for (const TIMELINE_MARK& m : tl.marks) t_max = std::max(t_max, m.t);
    if (!(t_max > 0)) t_max = 1;
    if (!(cpu_max > 0)) cpu_max = 1;
    double t_step = nice_step(t_max, 10), cpu_step = nice_step(cpu_max, 5);
    t_max = ceil(t_max / t_step) * t_step;
    cpu_max = ceil(cpu_max / cpu_step) * cpu_step;
    plot.t_max = t_max;
    plot.t_step = t_step;
    plot.cpu_max = cpu_max;
    plot.cpu_step = cpu_step;
}

// The document's start: size, title, background.
void plot_header(const PLOT& plot, const TIMELINE& tl) {
    FILE* f = plot.f;
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n",
            WIDTH, HEIGHT, WIDTH, HEIGHT);
    fprintf(f, "<title>%s</title>\n", xml_escape(tl.title).c_str());
    fprintf(f, "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", WIDTH, HEIGHT);
    fprintf(f, "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n", LEFT, xml_escape(tl.title).c_str());
}

// The grid, the ticks and the axes' names.
void plot_axes(const PLOT& plot) {
    FILE* f = plot.f;
    const double t_max = plot.t_max, t_step = plot.t_step, cpu_max = plot.cpu_max, cpu_step = plot.cpu_step;
    // Grid and axes.
    fprintf(f, "<g id=\"axes\" stroke=\"#000000\" fill=\"none\">\n");
    fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", LEFT, TOP, RIGHT - LEFT, BOTTOM - TOP);
    fprintf(f, "</g>\n<g id=\"ticks\" fill=\"#000000\">\n");
    for (double t = 0; t <= t_max + t_step / 2; t += t_step) {
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", plot.X(t), TOP, plot.X(t),
                BOTTOM);
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n", plot.X(t), BOTTOM + 16, t);
    }
    for (int k = 0; k <= 4; k++) {
        double fr = k / 4.0;
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", LEFT, plot.Y_frac(fr),
                RIGHT, plot.Y_frac(fr));
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#1f77b4\">%g</text>\n", LEFT - 6,
                plot.Y_frac(fr) + 4, fr);
    }
    for (double c = 0; c <= cpu_max + cpu_step / 2; c += cpu_step)
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#ff7f0e\">%g</text>\n", RIGHT + 6, plot.Y_cpu(c) + 4, c);
    fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">wall time (s)</text>\n", (LEFT + RIGHT) / 2,
            BOTTOM + 36);
    fprintf(f,
            "<text x=\"18\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#1f77b4\" transform=\"rotate(-90 18 %.1f)\">"
            "fraction done</text>\n",
            (TOP + BOTTOM) / 2, (TOP + BOTTOM) / 2);
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#ff7f0e\" transform=\"rotate(90 %.1f %.1f)\">"
            "CPU time (s)</text>\n",
            WIDTH - 22, (TOP + BOTTOM) / 2, WIDTH - 22, (TOP + BOTTOM) / 2);
    fprintf(f, "</g>\n");
}

// The phases as bands, their labels in rows.
void plot_phases(const PLOT& plot, const TIMELINE& tl) {
    FILE* f = plot.f;
    // The phases as bands behind everything else, their labels in rows
    // over the bottom of the plot.
    fprintf(f, "<g id=\"phases\">\n");
    LABEL_ROWS phase_rows(PHASE_ROWS);
    for (size_t i = 0; i < tl.phases.size(); i++) {
        const TIMELINE_PHASE& p = tl.phases[i];
        double x0 = plot.X(p.from), x1 = plot.X(std::max(p.from, p.to));
        fprintf(f,
                "<rect id=\"phase_%u\" class=\"phase\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                "fill=\"#7f7f7f\" fill-opacity=\"0.15\"><title>%s</title></rect>\n",
                (unsigned)i, x0, TOP, std::max(x1 - x0, 1.0), BOTTOM - TOP, xml_escape(p.label).c_str());
        double from, to;
        bool at_end;
        label_span(x0, p.label.size(), from, to, at_end);
        int row = phase_rows.place(from, to);
        if (row < 0) continue;
        fprintf(f,
                "<text class=\"phase_label\" id=\"phase_label_%u\" x=\"%.1f\" y=\"%.1f\"%s fill=\"#555555\" "
                "font-size=\"%.0f\">%s</text>\n",
                (unsigned)i, at_end ? to : from, BOTTOM - 6 - ROW_HEIGHT * row, at_end ? " text-anchor=\"end\"" : "",
                LABEL_SIZE, xml_escape(p.label).c_str());
    }
    fprintf(f, "</g>\n");
}

// The marks and their labels.
void plot_marks(const PLOT& plot, const TIMELINE& tl) {
    FILE* f = plot.f;
    // Marks under the series.  Their labels take rows under the top of the
    // plot, the most telling ones first, so that none covers another; a
    // label without room is only the line's title (a tooltip).
    std::vector<size_t> order(tl.marks.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return label_rank(tl.marks[a].kind) < label_rank(tl.marks[b].kind);
    });
    std::vector<int> row_of(tl.marks.size(), -1);
    LABEL_ROWS rows(MARK_ROWS);
    for (size_t i : order) {
        double from, to;
        bool at_end;
        label_span(plot.X(tl.marks[i].t), tl.marks[i].label.size(), from, to, at_end);
        row_of[i] = rows.place(from, to);
    }
    fprintf(f, "<g id=\"marks\">\n");
    for (size_t i = 0; i < tl.marks.size(); i++) {
        const TIMELINE_MARK& m = tl.marks[i];
        double x = plot.X(m.t);
        // A failed task ends the job: its line stands out from the dashed ones.
        const char* stroke = m.kind == MARK_TASK_FAILED ? "stroke-width=\"2\"" : "stroke-dasharray=\"4 3\"";
        fprintf(f,
                "<line id=\"mark_%u\" class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                "%s><title>%s</title></line>\n",
                (unsigned)i, mark_class(m.kind), x, TOP, x, BOTTOM, mark_colour(m.kind), stroke,
                xml_escape(m.label).c_str());
        if (row_of[i] < 0) continue;
        double from, to;
        bool at_end;
        label_span(x, m.label.size(), from, to, at_end);
        fprintf(f,
                "<text class=\"label\" id=\"label_%u\" x=\"%.1f\" y=\"%.1f\"%s fill=\"%s\" font-size=\"%.0f\">%s"
                "</text>\n",
                (unsigned)i, at_end ? to : from, TOP + 12 + ROW_HEIGHT * row_of[i],
                at_end ? " text-anchor=\"end\"" : "", mark_colour(m.kind), LABEL_SIZE, xml_escape(m.label).c_str());
    }
    fprintf(f, "</g>\n");
}

// The fraction done and the CPU time.
void plot_series(const PLOT& plot, const TIMELINE& tl) {
    FILE* f = plot.f;
    // The two series.
    std::string frac_pts, cpu_pts;
    char pt[64];
    for (const TIMELINE_SAMPLE& s : tl.samples) {
        snprintf(pt, sizeof pt, "%.1f,%.1f ", plot.X(s.t), plot.Y_frac(s.fraction));
        frac_pts += pt;
        snprintf(pt, sizeof pt, "%.1f,%.1f ", plot.X(s.t), plot.Y_cpu(s.cpu));
        cpu_pts += pt;
    }
    fprintf(f, "<polyline id=\"fraction\" points=\"%s\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\"/>\n",
            frac_pts.c_str());
    fprintf(f, "<polyline id=\"cpu\" points=\"%s\" fill=\"none\" stroke=\"#ff7f0e\" stroke-width=\"2\"/>\n",
            cpu_pts.c_str());
}

// The legend under the plot.
void plot_legend(const PLOT& plot) {
    FILE* f = plot.f;
    // Legend, two rows.
    const struct {
        const char* name;
        const char* colour;
    } legend[] = {{"fraction done", "#1f77b4"}, {"CPU time", "#ff7f0e"},      {"control message", "#d62728"},
                  {"task boundary", "#2ca02c"}, {"checkpoint", "#9467bd"},    {"kill", "#000000"},
                  {"client side", "#8c564b"},   {"vorrin's exit", "#17becf"}, {"task finished", "#bcbd22"},
                  {"task failed", "#a50f15"},   {"time limit", "#e377c2"},    {"finishing (band)", "#bfbfbf"}};
    fprintf(f, "<g id=\"legend\">\n");
    const size_t per_row = 6;
    for (size_t k = 0; k < sizeof legend / sizeof legend[0]; k++) {
        double lx = LEFT + 135 * (double)(k % per_row);
        double ly = HEIGHT - 26 + 16 * (double)(k / per_row);
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"%s\"/>\n",
                lx, ly - 4, lx + 20, ly - 4, legend[k].colour, k + 1 == sizeof legend / sizeof legend[0] ? "8" : "2");
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", lx + 24, ly, legend[k].name);
    }
    fprintf(f, "</g>\n</svg>\n");
}

}  // namespace

bool write_timeline_svg(const std::string& path, const TIMELINE& tl) {
    PLOT plot;
    plot_scales(plot, tl);
    FILE* f = open_path(path.c_str(), "w");
    if (!f) return false;
    plot.f = f;
    plot_header(plot, tl);
    plot_axes(plot);
    plot_phases(plot, tl);
    plot_marks(plot, tl);
    plot_series(plot, tl);
    plot_legend(plot);
    bool ok = !ferror(f);
    if (fclose(f) != 0) ok = false;
    return ok;
}
