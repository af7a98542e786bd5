// The figures of a run and the table printed after it: each figure beside the figure it is
// judged against (its anchor) and the ratio between the two.
#ifndef USERPROFILE_BENCH_FIGURE_TABLE_H
#define USERPROFILE_BENCH_FIGURE_TABLE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

enum class Measure {
    time_per_op,      // real time per iteration; ratio figure ÷ anchor
    ops_per_second,   // all threads' iterations per second of wall time; ratio figure ÷ anchor
    bytes_per_value,  // the counter "bytes_per_value"; ratio figure ÷ anchor
    longest_ns,       // the counter "longest_ns", shown as a time: the largest of all repetitions
};

struct Figure {
    std::string id;      // the benchmark's name, unique in the run
    std::string label;   // what the table calls it
    int users = 0;
    Measure measure = Measure::time_per_op;
    std::string anchor;  // id of the figure it is divided by; empty: none
    std::string target;  // what the figure is compared with, for the reader; may be empty
};

// The error with which a figure is skipped because a part it needs was not built: not a failure.
inline constexpr const char* kNotBuilt = "not built: ";

// Declares the figure and registers `body` as its benchmark.
template <class Body>
benchmark::internal::Benchmark* add_figure(const Figure& figure, Body&& body);

void declare(const Figure& figure);

// For State::SetIterationTime of a figure that times one step of each iteration itself.
inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Figures of one call each take microseconds an iteration, so a full run can afford more
// repetitions of them than of the bulk figures: their medians then hold against the load of a
// shared machine that comes and goes. 0 (the default) leaves the run's own count.
void set_brief_repetitions(int repetitions);
// For Benchmark::Apply on such a figure.
void repeat_brief(benchmark::internal::Benchmark* figure);

// The console report of the library, keeping every run for the table.
class FigureTable : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void print(std::ostream& out) const;
    // Figures whose benchmark reported an error, other than a part that was not built.
    std::vector<std::string> failed() const;

private:
    struct Result {
        double value = 0;
        bool present = false;
        std::string error;
        std::string counters;  // the run's other counters, "name=value ..."; shown after the row
    };
    Result result_of(const std::string& id) const;

    std::map<std::string, std::vector<Run>> runs_;
};

template <class Body>
benchmark::internal::Benchmark* add_figure(const Figure& figure, Body&& body)
{
    declare(figure);
    return benchmark::RegisterBenchmark(figure.id.c_str(), std::forward<Body>(body));
}

}  // namespace bench

#endif  // USERPROFILE_BENCH_FIGURE_TABLE_H
