#pragma once
// The licence documents that travel with every downloaded model. A fixed
// table of upstream model families names, for each, the documents to copy
// from the licence resource folder into a ModelLicenses/ folder inside the
// model's folder, so the terms stay readable offline beside the weights.
//
//   ModelLicenses::installLicenseDocumentsForModel("base", folder);   // throws
//   if (auto* e = ModelLicenses::licenseEntry("qwen3-1.7b")) show(e->name);
//
// The resource folder is <prefix>/share/mirel/ModelLicenses, found from the
// running executable (<prefix>/bin/...), else the source tree's copy for
// programs run from a build tree; recognised by its Apache-2.0.txt.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::common::ModelLicenses {

struct Entry {
  std::string id;
  std::string name;
  std::string license;
  std::string attribution;
  std::set<std::string> modelIDs;
  std::set<std::string> repositories;  // for reference only
  std::vector<std::string> documents;  // copy order; the first is the viewer's default
};

inline constexpr std::string_view kMarkerDocument = "Apache-2.0.txt";

// The eight entries, in order. Built once; safe from any thread.
const std::vector<Entry>& entries();

// The first entry whose modelIDs hold `modelId` exactly; null when none.
const Entry* licenseEntry(std::string_view modelId);

// Where the documents are read from; need not exist.
std::filesystem::path licenseDirectory();
// <resourceFolder>/ModelLicenses when it holds the marker; the same path also
// when it does not (the caller's default).
std::filesystem::path findLicenseDirectory(const std::filesystem::path& resourceFolder);
// Tests point the reader at a fixture folder; nullopt restores the search.
void setLicenseDirectoryOverride(std::optional<std::filesystem::path> folder);

// Copies the entry's documents into <directory>/ModelLicenses (created with
// its parents). A copy with exactly the resource's bytes is left untouched;
// anything else is replaced atomically. Stops at the first document that
// cannot be read or written, keeping those already done. An unknown entry
// throws std::system_error with std::errc::no_such_file_or_directory and
// creates nothing. Other failures are std::filesystem::filesystem_error or
// std::system_error.
void installLicenseDocuments(std::string_view entryId, const std::filesystem::path& directory);
// The same for the entry covering `modelId`; no entry: no-such-file.
void installLicenseDocumentsForModel(std::string_view modelId, const std::filesystem::path& directory);

}  // namespace mirel::common::ModelLicenses
