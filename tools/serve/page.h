// The page mpegidx serve shows at /: the recordings and a player.
#pragma once

#include <string>
#include <vector>

namespace vz::tool {

// missing_player: why the player cannot load (empty when it can);
// missing_transcoder: why serve cannot transcode (empty when it can).
std::string ListingPage(const std::vector<std::string> &recordings,
                        const std::string &missing_player,
                        const std::string &missing_transcoder = {});

}  // namespace vz::tool
