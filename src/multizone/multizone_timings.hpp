#pragma once
// Every wait of group play, with the values the devices need; tests pass
// short ones.
#include <chrono>

#include "core/timings.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/control_url.hpp"

namespace velmora::multizone {

struct DriftTimings {
    core::Millis settle{5000};
    core::Millis period{10000};
    core::Millis pause{300000};
};

struct MultizoneTimings {
    core::Millis long_settle{1500};  // after SetAVTransportURI on Rygel and the maker's devices
    core::Millis short_settle{200};
    core::Millis pipeline_spin_up{3000};  // after the calibration start
    core::Millis after_store{300};        // after storing measured offsets
    core::Millis tick_poll{100};
    core::Millis tick_timeout{3000};
    // Around an expected step of a whole-second position: the wait between
    // reads, and how long after the step's window the reads go on.
    core::Millis tick_fine_poll{10};
    core::Millis tick_fine_slack{100};
    // How far a member's offset may differ from its stream request's lag
    // behind the others (beyond the reading's tolerance) and still count.
    core::Millis stagger_agreement{50};
    core::Millis bluos_position_limit{800};
    DriftTimings drift;
    upnp::AvTransportTimings avtransport;
    upnp::ControlUrlOptions control;
};

}  // namespace velmora::multizone
