#include "roam_timer.h"

#include "roam_tick.h"

#include <type_traits>

static_assert(std::is_standard_layout<roam_daemon>::value, "container_of needs standard layout");

namespace {

constexpr int kFirstTickMs = 2000;
constexpr int kTickMs = 3000;

} // namespace

void roam_start(roam_daemon &daemon) {
    find_stations(daemon.state, daemon.read);
    daemon.roam_timer.cb = roam_tick;
    uloop_timeout_set(&daemon.roam_timer, kFirstTickMs);
}

void roam_tick(uloop_timeout *timer) {
    roam_daemon *daemon = container_of(timer, roam_daemon, roam_timer);
    tick_stations(daemon->state, daemon->io, daemon->read);
    uloop_timeout_set(timer, kTickMs);
}
