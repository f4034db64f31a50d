// Deletes day files older than the retention, holding all deletion for a week after the date jumps.
#pragma once

#include "dayglass/host.hpp"

namespace dayglass {

// Runs at start, at every change of the local date and after the retention changes. Also removes the temporary
// files that killed writes left (remove_left_temporaries), held or not. Reports nothing; a held prune leaves one
// line in app.log.
void prune_history(Host& host);

}  // namespace dayglass
