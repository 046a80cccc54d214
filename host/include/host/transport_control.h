#pragma once
// Control of the host transport, for the runtime, the runner and tests (objects use host/transport.h).
//
// The transport starts stopped at tick 0, at 120 beats per minute in 4/4. While it runs, its position
// advances with logical time: ticks(t) = ticks_at_start + (t - t_start) * tempo * 480 / 60000; a
// tempo change keeps the position continuous. runtime::reset_time() also resets the transport.
// The time signature applies to the whole timeline (bars.beats.units are counted in the current one).
// Every function: main or scheduler thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/export.h"

namespace host::runtime {

// A position in bars.beats.units, bars and beats counted from 1, units in ticks.
struct BarsBeatsUnits {
    std::int64_t bars = 1;
    std::int64_t beats = 1;
    double units = 0;
};

struct TransportState {
    bool running = false;
    double ticks = 0;
    double tempo = 120;
    int timesig_numerator = 4;
    int timesig_denominator = 4;
    BarsBeatsUnits position;  // of `ticks`
};

HOST_API TransportState transport_state();

// Tempo in beats (quarter notes) per minute, above 0. 0, or -1 when refused.
HOST_API int transport_set_tempo(double bpm);
// n beats (1 to 64) of 1/d notes (d = 1, 2, 4, ... 64) per bar. 0, or -1 when refused.
HOST_API int transport_set_time_signature(int numerator, int denominator);
// Starting a running transport or stopping a stopped one does nothing.
HOST_API void transport_start();
HOST_API void transport_stop();
// Moves to a position (ticks >= 0); the transport keeps running or stays stopped. 0, or -1 when
// refused.
HOST_API int transport_locate(double ticks);
HOST_API int transport_locate(const BarsBeatsUnits& position);

// Conversions in the current time signature. A position before 1.1.0 yields a negative tick.
HOST_API double transport_position_to_ticks(const BarsBeatsUnits& position);
HOST_API BarsBeatsUnits transport_ticks_to_position(double ticks);
// "5.1.0": three fields of digits; empty when the text is not of that form.
HOST_API std::optional<BarsBeatsUnits> parse_bars_beats_units(std::string_view text);

}  // namespace host::runtime
