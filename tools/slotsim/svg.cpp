// The timeline picture of a run as SVG: two series on one time axis and a
// marker per control message, task boundary, checkpoint and kill.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>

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
    default: return "kill";
    }
}

const char* mark_colour(int kind) {
    switch (kind) {
    case MARK_CONTROL: return "#d62728";
    case MARK_TASK: return "#2ca02c";
    case MARK_CHECKPOINT: return "#9467bd";
    default: return "#000000";
    }
}

}  // namespace

bool write_timeline_svg(const std::string& path, const TIMELINE& tl) {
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
    auto X = [&](double t) { return LEFT + (RIGHT - LEFT) * t / t_max; };
    auto Y_frac = [&](double f) { return BOTTOM - (BOTTOM - TOP) * std::min(1.0, std::max(0.0, f)); };
    auto Y_cpu = [&](double c) { return BOTTOM - (BOTTOM - TOP) * std::min(1.0, std::max(0.0, c / cpu_max)); };

    FILE* f = open_path(path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n",
            WIDTH, HEIGHT, WIDTH, HEIGHT);
    fprintf(f, "<title>%s</title>\n", xml_escape(tl.title).c_str());
    fprintf(f, "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", WIDTH, HEIGHT);
    fprintf(f, "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n", LEFT, xml_escape(tl.title).c_str());

    // Grid and axes.
    fprintf(f, "<g id=\"axes\" stroke=\"#000000\" fill=\"none\">\n");
    fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", LEFT, TOP, RIGHT - LEFT, BOTTOM - TOP);
    fprintf(f, "</g>\n<g id=\"ticks\" fill=\"#000000\">\n");
    for (double t = 0; t <= t_max + t_step / 2; t += t_step) {
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", X(t), TOP, X(t),
                BOTTOM);
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n", X(t), BOTTOM + 16, t);
    }
    for (int k = 0; k <= 4; k++) {
        double fr = k / 4.0;
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", LEFT, Y_frac(fr),
                RIGHT, Y_frac(fr));
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#1f77b4\">%g</text>\n", LEFT - 6,
                Y_frac(fr) + 4, fr);
    }
    for (double c = 0; c <= cpu_max + cpu_step / 2; c += cpu_step)
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#ff7f0e\">%g</text>\n", RIGHT + 6, Y_cpu(c) + 4, c);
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

    // Marks under the series, labels staggered so that close ones stay readable.
    fprintf(f, "<g id=\"marks\">\n");
    for (size_t i = 0; i < tl.marks.size(); i++) {
        const TIMELINE_MARK& m = tl.marks[i];
        double x = X(m.t);
        fprintf(f,
                "<line id=\"mark_%u\" class=\"%s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                "stroke-dasharray=\"4 3\"/>\n",
                (unsigned)i, mark_class(m.kind), x, TOP, x, BOTTOM, mark_colour(m.kind));
        fprintf(f, "<text class=\"%s\" x=\"%.1f\" y=\"%.1f\" fill=\"%s\" font-size=\"10\">%s</text>\n",
                mark_class(m.kind), x + 2, TOP + 12 + 12 * (double)(i % 4), mark_colour(m.kind),
                xml_escape(m.label).c_str());
    }
    fprintf(f, "</g>\n");

    // The two series.
    std::string frac_pts, cpu_pts;
    char pt[64];
    for (const TIMELINE_SAMPLE& s : tl.samples) {
        snprintf(pt, sizeof pt, "%.1f,%.1f ", X(s.t), Y_frac(s.fraction));
        frac_pts += pt;
        snprintf(pt, sizeof pt, "%.1f,%.1f ", X(s.t), Y_cpu(s.cpu));
        cpu_pts += pt;
    }
    fprintf(f, "<polyline id=\"fraction\" points=\"%s\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\"/>\n",
            frac_pts.c_str());
    fprintf(f, "<polyline id=\"cpu\" points=\"%s\" fill=\"none\" stroke=\"#ff7f0e\" stroke-width=\"2\"/>\n",
            cpu_pts.c_str());

    // Legend.
    double ly = HEIGHT - 22;
    const struct {
        const char* name;
        const char* colour;
    } legend[] = {{"fraction done", "#1f77b4"}, {"CPU time", "#ff7f0e"},   {"control message", "#d62728"},
                  {"task boundary", "#2ca02c"}, {"checkpoint", "#9467bd"}, {"kill", "#000000"}};
    fprintf(f, "<g id=\"legend\">\n");
    double lx = LEFT;
    for (const auto& l : legend) {
        fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n", lx,
                ly - 4, lx + 20, ly - 4, l.colour);
        fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", lx + 24, ly, l.name);
        lx += 140;
    }
    fprintf(f, "</g>\n</svg>\n");
    bool ok = !ferror(f);
    if (fclose(f) != 0) ok = false;
    return ok;
}
