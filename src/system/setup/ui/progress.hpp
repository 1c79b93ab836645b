#pragma once
// The progress view of a setup section: the section's steps, each with a status marker that spins
// while the step runs, and a panel below with a hint or error details. Each step's work is a task
// of its own; run_progress_step keeps the view moving until the step ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "system/setup/ui/dialogs.hpp"
#include "tools/terminal/buffer.hpp"

namespace zerun_server::system::setup::ui {

// One byte per step; any value above `done` shows as failed.
enum class StepStatus : std::uint8_t {
    pending = 0,
    starting = 1,
    running = 2,
    done = 3,
    failed = 4,
};

inline constexpr std::chrono::milliseconds SPINNER_INTERVAL{120};

// The spinner's frames, shown in turn: the counter modulo 4 picks one.
inline constexpr std::string_view SPINNER_FRAMES[4] = {"-", "\\", "|", "/"};

inline constexpr std::string_view PROGRESS_HINT = "Working... Press Ctrl+C to abort";

struct ProgressView {
    std::string title;
    std::vector<std::string> titles;
    std::vector<std::string> details;   // a step without an entry has no detail
    std::vector<StepStatus> statuses;   // a step without an entry shows "..."
    std::uint64_t spinner = 0;
};

// The marker of a status: "...", the spinner frame, "OK" or "ERR".
std::string_view status_marker(StepStatus status, std::string_view spinner_frame);

// One row per title: "[marker] title  detail", the title padded or cut to `title_width`.
std::vector<std::string> progress_lines(const std::vector<std::string>& titles,
                                        const std::vector<std::string>& details,
                                        const std::vector<StepStatus>& statuses, std::string_view spinner_frame,
                                        std::uint16_t title_width);

// The width of the title column in a step list of `outer_width` columns: the longest title, at
// most outer_width - 7 (0 when narrower), so the details show beside the titles.
std::uint16_t title_column_width(const std::vector<std::string>& titles, std::uint16_t outer_width);

// Draws the view with a panel of the given title and lines (no lines: the working hint).
void render_progress_frame(tools::terminal::Frame& frame, const ProgressView& view, std::string_view panel_title,
                           const std::vector<std::string>& panel_lines);
void render_progress_view(SetupTerminal& terminal, const ProgressView& view, std::string_view panel_title,
                          const std::vector<std::string>& panel_lines);
// The view with the panel "Instructions" and the working hint.
void draw_progress_view(SetupTerminal& terminal, const ProgressView& view);

// Runs step `index` whose task is already running: marks it running, redraws every
// SPINNER_INTERVAL with the next spinner frame until the task has ended, then marks it done or
// failed and gives the task's outcome. Fails with "Task index {} is out of bounds" before
// drawing for an index outside the statuses; a drawing failure is returned as it happens and
// leaves the task running. Ctrl+C while the step runs lets it finish and then fails with
// "Setup aborted by the operator"; other keys typed meanwhile are dropped.
runtime::Task<void> run_progress_step(SetupTerminal& terminal, ProgressView& view, std::size_t index,
                                      runtime::JoinHandle<void> step);

// Whether Ctrl+C is among the keys waiting on the terminal (read without waiting; the other
// keys are dropped).
bool abort_requested(SetupTerminal& terminal);

// Draws the view into the held terminal, opening one first when none is held (kept only when
// the drawing succeeded).
void ensure_progress_view(std::optional<SetupTerminal>& slot, const ProgressView& view);
// The held terminal, or "Progress view must be active for configuration tasks".
SetupTerminal& require_progress_view(std::optional<SetupTerminal>& slot);

} // namespace zerun_server::system::setup::ui
