// The end of the X display (a logout where the server ends first, a crashed server): the application ends
// through its orderly Exit instead of the toolkit's immediate exit with code 1.
#pragma once

#include <memory>

namespace webshell::detail {

class Core;

// A connection of its own to the X server, open while the application runs, whose socket the event loop
// watches. The server going away ends the application through its Exit even before the toolkit has opened
// its display (the toolkit starts with the first window). Nothing is read or sent otherwise.
class DisplayWatch {
public:
    // Watches the display for `core` on the default main context; none when there is no display.
    static std::unique_ptr<DisplayWatch> start(Core& core);
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    struct State;

private:
    DisplayWatch() = default;
    std::unique_ptr<State> state_;
};

// From now on the loss of the toolkit's display ends `core`'s application through its Exit. One application
// at a time; a later call replaces the earlier one.
void end_through_exit_on_display_loss(Core& core);
// Called when `core` goes away: a loss of the display then ends the process with code 1.
void forget_display_loss(const Core& core);
// Called once the toolkit has opened its display (GTK starts with the first window or the XEmbed tray):
// replaces the toolkit's own handler of a lost display, which ends the process at once with code 1.
void take_over_display_loss();

}  // namespace webshell::detail
