// Every packet of a container's streams as ffprobe reads it, for judging a
// rewritten container against its input stream by stream.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"

struct PacketInfo {
    std::string pts, dts, flags, hash;
};

// Every packet of every stream but DVD navigation packets, by codec type
// and number among the streams of that type ("video0", "audio1",
// "subtitle0").
inline std::map<std::string, std::vector<PacketInfo>> packets(const std::string& path) {
    std::map<int, std::string> names;
    std::map<std::string, int> perType;
    std::istringstream streams(commandOutput("ffprobe -v error -show_entries stream=index,codec_type,codec_name -of "
                                             "csv=p=0 " + shellQuote(path)));
    for (std::string line; std::getline(streams, line);) {
        std::istringstream f(line);
        std::string index, codec, type;
        std::getline(f, index, ',');
        std::getline(f, codec, ',');
        std::getline(f, type, ',');
        // A transport stream lists its streams under its program too.
        if (codec == "dvd_nav_packet" || index.empty() || names.count(std::stoi(index))) continue;
        names[std::stoi(index)] = type + std::to_string(perType[type]++);
    }
    // The flat format keeps each field on a line of its own, side data apart.
    std::map<std::string, std::map<std::string, std::string>> fields;  // packet number -> field -> value
    std::istringstream flat(commandOutput("ffprobe -v error -show_packets -show_data_hash MD5 -of flat " + shellQuote(path)));
    for (std::string line; std::getline(flat, line);) {
        const std::string prefix = "packets.packet.";
        const size_t dot = line.find('.', prefix.size());
        const size_t eq = line.find('=');
        if (line.compare(0, prefix.size(), prefix) != 0 || dot == std::string::npos || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        fields[line.substr(prefix.size(), dot - prefix.size())][line.substr(dot + 1, eq - dot - 1)] = value;
    }
    std::map<std::string, std::vector<PacketInfo>> result;
    for (size_t n = 0; n < fields.size(); ++n) {
        auto& p = fields[std::to_string(n)];
        const auto name = names.find(std::stoi(p["stream_index"]));
        if (name == names.end()) continue;
        result[name->second].push_back({p["pts"], p["dts"], p["flags"], p["data_hash"]});
    }
    return result;
}
