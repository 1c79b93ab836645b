/*
 * Draws a list of steps with a panel below it, and keeps that picture moving while a step's task
 * runs. run_progress_step owns the cycle: it sets the step's status in the shared ProgressView,
 * redraws, sleeps for one interval, looks for Ctrl+C and repeats until the task has ended. The
 * drawing functions only read the view, so a change shows at the next draw. The terminal sits in
 * an optional slot that ensure_progress_view fills and require_progress_view reads, so the first
 * must succeed before the second is called.
 */
#include "system/setup/ui/progress.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "error.hpp"
#include "tools/terminal/widgets.hpp"

namespace zerun_server::system::setup::ui {

namespace term = tools::terminal;

std::string_view status_marker(StepStatus status, std::string_view spinner_frame)
{
    switch (status) {
    case StepStatus::pending:
        return "...";
    case StepStatus::starting:
    case StepStatus::running:
        return spinner_frame;
    case StepStatus::done:
        return "OK";
    default:
        return "ERR";
    }
}

std::vector<std::string> progress_lines(const std::vector<std::string>& titles,
                                        const std::vector<std::string>& details,
                                        const std::vector<StepStatus>& statuses, std::string_view spinner_frame,
                                        std::uint16_t title_width)
{
    std::vector<std::string> rows;
    rows.reserve(titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const std::string_view marker = i < statuses.size() ? status_marker(statuses[i], spinner_frame) : "...";
        const std::string_view detail = i < details.size() ? std::string_view(details[i]) : std::string_view();
        rows.push_back(fmt::format("[{}] {}  {}", marker, pad_to_width(titles[i], title_width), detail));
    }
    return rows;
}

std::uint16_t title_column_width(const std::vector<std::string>& titles, std::uint16_t outer_width)
{
    if (outer_width < 7)
        return 0;
    std::size_t longest = 0;
    for (const std::string& t : titles)
        longest = std::max(longest, term::char_count(t));
    // With a longest title of 40 and an outer width of 30 the column gets 23; with a longest title
    // of 12 it gets 12. The bound also keeps the result within 16 bits.
    return static_cast<std::uint16_t>(std::min<std::size_t>(longest, outer_width - 7u));
}

void render_progress_frame(term::Frame& frame, const ProgressView& view, std::string_view panel_title,
                           const std::vector<std::string>& panel_lines)
{
    // The panel is as tall as its lines are once wrapped, so its last line (the instruction the
    // operator must follow) is not cut off below a long error message.
    constexpr std::size_t max_rows = std::numeric_limits<std::uint16_t>::max();
    // The block's border takes two columns. The test keeps a frame narrower than that from
    // wrapping round to a huge width.
    const std::uint16_t inner_width = frame.area().width > 2 ? static_cast<std::uint16_t>(frame.area().width - 2) : 0;
    std::size_t panel_rows = 0;
    // A blank line still takes a row of the panel, so each line counts as at least one.
    for (const std::string& line : panel_lines)
        panel_rows += std::max<std::size_t>(term::wrap_line(line, inner_width, false).size(), 1);
    // Two rows go to the border: three wrapped rows need a height of 5, and no lines need 3 for
    // the hint. The cap comes before the cast to 16 bits, which would otherwise turn 65537 into 1.
    const std::size_t panel_height = std::min(std::max<std::size_t>(panel_rows, 1) + 2, max_rows);
    const term::VerticalSplit parts = term::split_bottom(frame.area(), 1, static_cast<std::uint16_t>(panel_height));

    const term::Rect list = term::draw_block(frame.buffer, parts.top, view.title);
    const std::string_view frame_text = SPINNER_FRAMES[view.spinner % 4];
    std::size_t offset = 0;
    term::draw_list(frame.buffer, list,
                    progress_lines(view.titles, view.details, view.statuses, frame_text,
                                   title_column_width(view.titles, parts.top.width)),
                    std::nullopt, offset);

    std::string panel_text;
    if (panel_lines.empty()) {
        panel_text = PROGRESS_HINT;
    } else {
        for (std::size_t i = 0; i < panel_lines.size(); ++i) {
            if (i > 0)
                panel_text += '\n';
            panel_text += panel_lines[i];
        }
    }
    const term::Rect panel = term::draw_block(frame.buffer, parts.bottom, panel_title);
    term::draw_paragraph(frame.buffer, panel, panel_text, term::Wrap::keep_indent);
    frame.cursor.reset();
}

void render_progress_view(SetupTerminal& terminal, const ProgressView& view, std::string_view panel_title,
                          const std::vector<std::string>& panel_lines)
{
    terminal.draw([&](term::Frame& f) { render_progress_frame(f, view, panel_title, panel_lines); });
}

void draw_progress_view(SetupTerminal& terminal, const ProgressView& view)
{
    static const std::vector<std::string> hint = {std::string(PROGRESS_HINT)};
    render_progress_view(terminal, view, "Instructions", hint);
}

bool abort_requested(SetupTerminal& terminal)
{
    bool abort = false;
    // The loop goes on after a Ctrl+C until nothing is waiting, so keys typed during a step do not
    // pile up for a later reader.
    while (std::optional<term::InputEvent> event = terminal.next_event(std::chrono::milliseconds(0))) {
        if (event->kind == term::InputEvent::Kind::key && event->key.code == term::KeyCode::character &&
            event->key.control && event->key.ch == U'c')
            abort = true;
    }
    return abort;
}

// The terminal and the view are held by reference across the sleeps, so both must outlive the
// returned task.
runtime::Task<void> run_progress_step(SetupTerminal& terminal, ProgressView& view, std::size_t index,
                                      runtime::JoinHandle<void> step)
{
    if (index >= view.statuses.size())
        throw Error(fmt::format("Task index {} is out of bounds", index));
    view.statuses[index] = StepStatus::running;
    draw_progress_view(terminal, view);

    static const std::vector<std::string> stopping = {"Stopping after the current step..."};
    bool aborting = false;
    // The task is polled, not awaited, because the view has to be redrawn while it runs. A task
    // that has already ended skips the loop and goes straight to its result.
    while (!step.is_finished()) {
        view.spinner = (view.spinner + 1) % 4;
        if (aborting)
            render_progress_view(terminal, view, "Instructions", stopping);
        else
            draw_progress_view(terminal, view);
        co_await runtime::sleep_for_ms(SPINNER_INTERVAL.count());
        // The flag is never cleared, so the stopping message stays until the step ends; it does
        // not cancel the step.
        if (abort_requested(terminal))
            aborting = true;
    }

    // The error is held back so that the final status is drawn before it is thrown.
    std::optional<Error> failure;
    try {
        step.take();
    } catch (const Error& e) {
        failure = e;
    }
    view.statuses[index] = failure ? StepStatus::failed : StepStatus::done;
    draw_progress_view(terminal, view);
    // A failed step is reported as that failure even if Ctrl+C was pressed too.
    if (failure)
        throw *failure;
    if (aborting)
        throw Error("Setup aborted by the operator");
}

void ensure_progress_view(std::optional<SetupTerminal>& slot, const ProgressView& view)
{
    if (slot) {
        draw_progress_view(*slot, view);
        return;
    }
    // The slot is filled last, so a failed first draw leaves it empty and the next call opens a
    // terminal again.
    SetupTerminal terminal = init_terminal();
    draw_progress_view(terminal, view);
    slot.emplace(std::move(terminal));
}

SetupTerminal& require_progress_view(std::optional<SetupTerminal>& slot)
{
    if (!slot)
        throw Error("Progress view must be active for configuration tasks");
    return *slot;
}

} // namespace zerun_server::system::setup::ui
