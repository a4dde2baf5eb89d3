#include "tools/modemsim/network.h"

#include <utility>

namespace modemsim {
namespace {

struct StateRow {
    NetworkState state;
    std::string_view name;
    int stat;
};

constexpr StateRow kStates[] = {
    {NetworkState::Home, "home", 1},           {NetworkState::Roaming, "roaming", 5},
    {NetworkState::Searching, "searching", 2}, {NetworkState::NotSearching, "not-searching", 0},
    {NetworkState::Denied, "denied", 3},       {NetworkState::Unknown, "unknown", 4},
};

}  // namespace

std::optional<NetworkState> networkNamed(std::string_view name) {
    for (const StateRow& row : kStates)
        if (row.name == name)
            return row.state;
    return std::nullopt;
}

std::string_view networkName(NetworkState state) {
    for (const StateRow& row : kStates)
        if (row.state == state)
            return row.name;
    return {};
}

int registrationStat(NetworkState state) {
    for (const StateRow& row : kStates)
        if (row.state == state)
            return row.stat;
    return 4;
}

bool registered(NetworkState state) {
    return state == NetworkState::Home || state == NetworkState::Roaming;
}

bool evolvedPacketAccess(int act) {
    return act == 7 || act == 9 || act == 10 || act == 13;
}

}  // namespace modemsim
