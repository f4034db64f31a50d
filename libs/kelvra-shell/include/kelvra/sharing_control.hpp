// Starting and stopping bandwidth sharing. This build does not share: both leave the record in its off state.
#pragma once

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct Sharing;

void start_sharing(const webshell::AppHandle& app, Sharing& record);
// Returns when sharing has stopped or its time limit has passed.
void stop_sharing(const webshell::AppHandle& app, Sharing& record);

}  // namespace kelvra
