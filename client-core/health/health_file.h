#pragma once
// Writing the health file: the snapshot as one pretty-printed JSON object,
// always whole. Readers see the previous version or the new one, never a mix.

#include <filesystem>
#include <string>

#include "base/error/result.h"
#include "client-core/health/health_snapshot.h"
#include "platform/fs/held_folder.h"

namespace vesk::health {

// The file's text: two-space indentation, keys in the snapshot's order, the
// absent values written as null or left out as the snapshot says; no final
// line end. The same snapshot always gives the same bytes.
std::string render_snapshot(const HealthSnapshot& snapshot);

// Blocking (run it on the blocking pool). Writes the text as the file `name`
// of the held `folder` (the health file's folder, held since the start: a
// name on the way re-pointed since then changes nothing), through the
// ".json.tmp" sibling ("health.json.tmp"; "status.json.tmp" for "status")
// with a suffix of this write's own ("health.json.tmp.4711.3", so two
// writers never share one), renamed over the file. Not flushed to disk: the
// file is rewritten every loop cycle and only describes the moment. Errors
// are I/O core errors ("io error: ...").
Result<void> write_snapshot(const platform::fs::HeldFolder& folder, const std::string& name,
                            const HealthSnapshot& snapshot);

}  // namespace vesk::health
