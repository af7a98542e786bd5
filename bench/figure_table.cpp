/*
 * Keeps the declared figures, collects the runs that the benchmark library reports, and reduces
 * them to one value per figure, printed with its ratio to an anchor. Figures and runs meet by id:
 * a run is filed under its benchmark's function name, which has to equal the figure's id. Results
 * are worked out anew on each request, so failed and print belong after the runs. The number of
 * repetitions has to be set before figures are registered, because repeat_brief reads it at that
 * moment.
 */
#include "bench/figure_table.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

std::vector<Figure>& declared()
{
    static std::vector<Figure> figures;
    return figures;
}

// Returns the first figure with this id, so one declared twice takes its measure, and its label as
// an anchor, from the first declaration. The pointer holds only until the next declare, which may
// move the vector's elements.
const Figure* find_figure(const std::string& id)
{
    for (const Figure& figure : declared())
        if (figure.id == id) return &figure;
    return nullptr;
}

std::string formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string time_text(double ns)
{
    if (ns < 1e3) return formatted("%.1f ns", ns);
    if (ns < 1e6) return formatted("%.2f us", ns / 1e3);
    if (ns < 1e9) return formatted("%.2f ms", ns / 1e6);
    return formatted("%.3f s", ns / 1e9);
}

std::string value_text(Measure measure, double value)
{
    switch (measure) {
    case Measure::time_per_op: return time_text(value);
    case Measure::ops_per_second: return formatted("%.3g ops/s", value);
    case Measure::bytes_per_value: return formatted("%.1f B/value", value);
    case Measure::longest_ns: return time_text(value);
    }
    return {};
}

// At least one space always follows, so a text too long for its column shifts the rest of the row
// instead of running into it.
std::string padded(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

int g_brief_repetitions = 0;

}  // namespace

void set_brief_repetitions(int repetitions)
{
    g_brief_repetitions = repetitions;
}

void repeat_brief(benchmark::internal::Benchmark* figure)
{
    // Zero leaves the library's own repetition setting in place.
    if (g_brief_repetitions > 0) figure->Repetitions(g_brief_repetitions);
}

void declare(const Figure& figure)
{
    declared().push_back(figure);
}

void FigureTable::ReportRuns(const std::vector<Run>& runs)
{
    // The function name leaves out suffixes such as the thread count, so all repetitions of a
    // figure and their aggregates share one list.
    for (const Run& run : runs) runs_[run.run_name.function_name].push_back(run);
    ConsoleReporter::ReportRuns(runs);
}

FigureTable::Result FigureTable::result_of(const std::string& id) const
{
    Result result;
    const Figure* figure = find_figure(id);
    const auto found = runs_.find(id);
    // Neither an error nor a value is set here, which print shows as "not run".
    if (figure == nullptr || found == runs_.end()) return result;

    // With repetitions the median speaks for the figure; otherwise its one run does. A longest
    // time is the longest of every repetition: a median of maxima would hide the worst one.
    const Run* chosen = nullptr;
    for (const Run& run : found->second) {
        // One failed repetition fails the whole figure, even when others succeeded.
        if (run.error_occurred) {
            result.error = run.error_message;
            return result;
        }
        if (figure->measure == Measure::longest_ns) {
            const auto counter = run.counters.find("longest_ns");
            // Aggregates are passed over, since their counters hold statistics of the repetitions
            // and not a time that was seen.
            if (run.run_type != Run::RT_Iteration || counter == run.counters.end()) continue;
            // `chosen` is only ever set here to a run that has the counter, so this find cannot
            // miss.
            if (chosen == nullptr || counter->second.value > chosen->counters.find("longest_ns")->second.value)
                chosen = &run;
            continue;
        }
        // Once the median is chosen, the next test keeps single runs from replacing it; with no
        // median the last run stands.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") chosen = &run;
        if (run.run_type == Run::RT_Iteration && (chosen == nullptr || chosen->run_type == Run::RT_Iteration))
            chosen = &run;
    }
    if (chosen == nullptr) return result;

    // The adjusted time is in the run's own unit and the multiplier is that unit's count per
    // second: 2.5 ms gives 2.5 * 1e9 / 1e3 = 2,500,000 ns.
    const double ns_per_op = chosen->GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(chosen->time_unit);
    switch (figure->measure) {
    case Measure::time_per_op: result.value = ns_per_op; break;
    case Measure::ops_per_second: result.value = ns_per_op > 0 ? 1e9 / ns_per_op : 0; break;
    case Measure::longest_ns: result.value = chosen->counters.find("longest_ns")->second.value; break;
    case Measure::bytes_per_value: {
        const auto counter = chosen->counters.find("bytes_per_value");
        if (counter == chosen->counters.end()) return result;
        result.value = counter->second.value;
        break;
    }
    }
    for (const auto& [name, counter] : chosen->counters) {
        // These repeat the figure's own value or its rate; the remaining counters are shown in
        // brackets, rounded to whole numbers.
        if (name == "bytes_per_value" || name == "items_per_second" || name == "longest_ns") continue;
        result.counters += (result.counters.empty() ? "" : " ") + name + "=" + formatted("%.0f", counter.value);
    }
    result.present = true;
    return result;
}

std::vector<std::string> FigureTable::failed() const
{
    std::vector<std::string> out;
    for (const Figure& figure : declared()) {
        const Result result = result_of(figure.id);
        const bool listed = std::find(out.begin(), out.end(), figure.id) != out.end();  // a figure shown twice
        // Searching back from position 0 can match only at the start, so errors that begin with
        // kNotBuilt are not counted as failures.
        if (!result.error.empty() && result.error.rfind(kNotBuilt, 0) != 0 && !listed) out.push_back(figure.id);
    }
    return out;
}

void FigureTable::print(std::ostream& out) const
{
    out << "\nFigures (ratio = figure / anchor)\n";
    out << padded("figure", 46) << padded("users", 8) << padded("value", 16) << padded("ratio", 9)
        << padded("anchor", 40) << "target\n";
    for (const Figure& figure : declared()) {
        const Result result = result_of(figure.id);
        std::string value = "not run";
        std::string ratio;
        if (!result.error.empty()) value = "failed: " + result.error;
        if (result.present) {
            value = value_text(figure.measure, result.value);
            if (!figure.anchor.empty()) {
                const Result anchor = result_of(figure.anchor);
                // -1 marks a ratio that cannot be formed, because the anchor has no result or is
                // zero; it prints as "-".
                const double quotient = anchor.present && anchor.value > 0 ? result.value / anchor.value : -1;
                // A small ratio keeps two significant digits, so that 0.05 is told from 0.0005.
                ratio = quotient < 0 ? "-" : formatted(quotient < 0.1 ? "%.2g" : "%.2f", quotient);
            }
        }
        const Figure* anchor = figure.anchor.empty() ? nullptr : find_figure(figure.anchor);
        out << padded(figure.label, 46) << padded(std::to_string(figure.users), 8) << padded(value, 16)
            << padded(ratio, 9) << padded(anchor != nullptr ? anchor->label : std::string(), 40) << figure.target;
        if (!result.counters.empty()) out << (figure.target.empty() ? "" : "  ") << "[" << result.counters << "]";
        out << '\n';
    }
    out.flush();
}

}  // namespace bench
