// The end of the X display (a logout where the server ends first, a crashed server): the application ends
// through its orderly Exit instead of the toolkit's immediate exit with code 1.
#pragma once

namespace webshell::detail {

class Core;

// From now on the loss of the toolkit's display ends `core`'s application through its Exit. One application
// at a time; a later call replaces the earlier one.
void end_through_exit_on_display_loss(Core& core);
// Called when `core` goes away: a loss of the display then ends the process with code 1.
void forget_display_loss(const Core& core);

}  // namespace webshell::detail
