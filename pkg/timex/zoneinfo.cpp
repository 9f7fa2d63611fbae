// Lookup in the compiled-in zone data and mapping of host zone files onto it.
#include "pkg/timex/zoneinfo.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace pkg::timex {
namespace {

const std::unordered_map<std::string_view, std::span<const unsigned char>>& Index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::span<const unsigned char>>();
    m->reserve(kEmbeddedZoneCount);
    for (std::size_t i = 0; i < kEmbeddedZoneCount; ++i) {
      const EmbeddedZone& z = kEmbeddedZones[i];
      m->emplace(z.name, std::span<const unsigned char>(z.begin, z.end));
    }
    return m;
  }();
  return *index;
}

// A TZif file is a few kB; anything far larger is not one.
constexpr std::uintmax_t kMaxZoneFileBytes = 1 << 20;

std::string NameByContent(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0 || size > kMaxZoneFileBytes) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return {};
  // Aliases share bytes; the table is sorted, so the answer is stable.
  for (std::size_t i = 0; i < kEmbeddedZoneCount; ++i) {
    const EmbeddedZone& z = kEmbeddedZones[i];
    if (std::equal(bytes.begin(), bytes.end(), z.begin, z.end)) return z.name;
  }
  return {};
}

}  // namespace

std::optional<std::span<const unsigned char>> FindEmbeddedZone(std::string_view name) {
  const auto& index = Index();
  const auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > ' ' && c < 0x7f && c != '\\'; });
}

std::string ZoneNameFromPath(std::string_view path) {
  static constexpr std::string_view kDir = "zoneinfo/";
  std::size_t at = path.rfind(kDir);
  if (at == std::string_view::npos || (at != 0 && path[at - 1] != '/')) return {};
  std::string_view name = path.substr(at + kDir.size());
  for (std::string_view sub : {"posix/", "right/"}) {
    if (name.starts_with(sub)) name.remove_prefix(sub.size());
  }
  if (!ValidZoneName(name)) return {};
  return std::string(name);
}

std::string ZoneNameOfFile(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  std::error_code ec;
  // Follow the chain one link at a time: the first target inside a zoneinfo directory names the
  // zone even when the tree it points into is absent on this host.
  for (int hops = 0; hops < 16 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    if (target.is_relative()) target = p.parent_path() / target;
    std::string name = ZoneNameFromPath(target.lexically_normal().string());
    if (!name.empty() && FindEmbeddedZone(name)) return name;
    p = target;
  }
  return NameByContent(path);
}

const std::string& HostZoneName() {
  static const std::string name = [] {
    std::string n = ZoneNameOfFile("/etc/localtime");
    return n.empty() ? std::string("UTC") : n;
  }();
  return name;
}

}  // namespace pkg::timex
