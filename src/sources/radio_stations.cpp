/*
 * Holds the built-in station table and checks at compile time that each entry has all three texts
 * and that each text, with its terminating NUL, fits a field of radio_station_field_size bytes.
 * The table is a constexpr array in an unnamed namespace so that the check can run over it. The
 * exported default_station_list is a copy of it made at static initialization, and it is the only
 * name other files see.
 */
#include "sources/radio_stations.hpp"

namespace {

// The number of entries must equal radio_station_count. If there are fewer, std::array
// value-initializes the remaining entries to empty views, which fits_fields rejects. If there are
// more, the initializer does not compile.
constexpr std::array<radio_station, radio_station_count> stations = {{
    {"SRF 1", "http://stream.srg-ssr.ch/m/drs1/mp3_128", "srf1.png"},
    {"SRF 2", "http://stream.srg-ssr.ch/m/drs2/mp3_128", "srf2.png"},
    {"SRF 3", "http://stream.srg-ssr.ch/m/drs3/mp3_128", "srf3.png"},
    {"SRF 4 News", "http://stream.srg-ssr.ch/m/drs4news/mp3_128", "srf4.png"},
    {"SRF Virus", "http://stream.srg-ssr.ch/m/drsvirus/mp3_128", "srfvirus.png"},
    {"SRF Musikwelle", "http://stream.srg-ssr.ch/m/drsmw/mp3_128", "srfmw.png"},
    {"RSI Rete Uno", "http://stream.srg-ssr.ch/m/rsi1/mp3_128", "rsi1.png"},
    {"RSI Rete Due", "http://stream.srg-ssr.ch/m/rsi2/mp3_128", "rsi2.png"},
    {"RSI Rete Tre", "http://stream.srg-ssr.ch/m/rsi3/mp3_128", "rsi3.png"},
    {"RTS La Première", "http://stream.srg-ssr.ch/m/la-1ere/mp3_128", "rts1.png"},
    {"RTS Couleur 3", "http://stream.srg-ssr.ch/m/couleur3/mp3_128", "couleur3.png"},
    {"Radio Swiss Pop", "http://stream.srg-ssr.ch/m/rsp/mp3_128", "swisspop.png"},
    {"Enrgy Zürich", "http://energyzuerich.ice.infomaniak.ch/energyzuerich-high.mp3", "nrgz.png"},
    {"Enrgy Bern", "http://energybern.ice.infomaniak.ch/energybern-high.mp3", "nrgb.png"},
    {"Enrgy Basel", "http://energybasel.ice.infomaniak.ch/energybasel-high.mp3", "nrgbs.png"},
    {"Radio Swiss Jazz", "http://stream.srg-ssr.ch/m/rsj/mp3_128", "swissjazz.png"},
    {"Radio Swiss Classic", "http://stream.srg-ssr.ch/m/rsc_de/mp3_128", "swissclassic.png"},
    {"Radio 24", "http://icecast.radio24.ch/radio24", "radio24.png"},
    {"Radio Pilatus", "http://stream.radiopilatus.ch/pilatus128.mp3", "pilatus.png"},
    {"Radio Zürisee", "http://stream.radiozuerisee.ch/zuerisee128.mp3", "zuerisee.png"},
    {"Radio Argovia", "http://stream.argovia.ch/argovia128.mp3", "argovia.png"},
    {"SWR1", "http://swr-swr1-bw.cast.addradio.de/swr/swr1/bw/mp3/128/stream.mp3", "swr1.png"},
    {"SWR3", "http://swr-swr3-live.cast.addradio.de/swr/swr3/live/mp3/128/stream.mp3", "swr3.png"},
    {"Bayern 3", "http://br-br3-live.cast.addradio.de/br/br3/live/mp3/128/stream.mp3",
     "bayern3.png"},
    {"hr3", "http://hr-hr3-live.cast.addradio.de/hr/hr3/live/mp3/128/stream.mp3", "hr3.png"},
    {"NDR 2",
     "http://ndr-ndr2-niedersachsen.cast.addradio.de/ndr/ndr2/niedersachsen/mp3/128/stream.mp3",
     "ndr2.png"},
    {"WDR 2", "http://wdr-wdr2-rheinland.icecast.wdr.de/wdr/wdr2/rheinland/mp3/128/stream.mp3",
     "wdr2.png"},
    {"OE1", "http://mp3stream3.apasf.apa.at:8000/", "oe-1.png"},
    {"OE3", "http://mp3stream7.apasf.apa.at:8000/", "oe-3.png"},
    {"FM4", "http://mp3stream1.apasf.apa.at:8000/", "fm4.png"},
    {"Radio Wien", "http://mp3stream2.apasf.apa.at:8000/", "radiowien.png"},
    {"Kronehit", "http://onair.krone.at/kronehit.mp3", "kronehit.png"},
    {"Antenne Bayern", "http://mp3channels.webradio.antenne.de/antenne", "antennebayern.png"},
    {"Deutschlandfunk", "http://st01.dlf.de/dlf/01/128/mp3/stream.mp3", "dlf.png"},
    {"Rai Radio 1", "http://icestreaming.rai.it/1.mp3", "rai1.png"},
    {"Rai Radio 2", "http://icestreaming.rai.it/2.mp3", "rai2.png"},
    {"Rai Radio 3", "http://icestreaming.rai.it/3.mp3", "rai3.png"},
    {"Radio 105", "http://icecast.unitedradio.it/Radio105.mp3", "radio105.png"},
    {"RTL 102.5", "http://shoutcast.rtl.it:3010/stream", "rtl1025.png"},
    {"Radio Monte Carlo", "http://icecast.unitedradio.it/RMC.mp3", "rmc.png"},
    {"Virgin Radio Italia", "http://icecast.unitedradio.it/Virgin.mp3", "virgin.png"},
    {"Radio Deejay", "http://radiodeejay.ice.infomaniak.ch/radiodeejay-128.mp3", "deejay.png"},
}};

// The comparison uses >= because each field also holds the NUL: a 255-byte text fits a 256-byte
// field, but a 256-byte text does not. Sizes are string_view byte counts, so each byte of a
// multi-byte UTF-8 character counts.
constexpr bool fits_fields() {
    // The function returns false at the first offending entry, so one bad station is enough to
    // fail the check.
    for (const auto &station : stations)
        if (station.name.empty() || station.url.empty() || station.cover.empty() ||
            station.name.size() >= radio_station_field_size ||
            station.url.size() >= radio_station_field_size ||
            station.cover.size() >= radio_station_field_size)
            return false;
    return true;
}
// The compiler runs this check, so a station added with an empty or overlong text stops the build
// instead of being cut at run time.
static_assert(fits_fields(), "every default station has a name, url and cover that fit");

} // namespace

// The members are string_views of string literals, which have static storage, so this copy stays
// valid for the whole program.
const std::array<radio_station, radio_station_count> default_station_list = stations;
