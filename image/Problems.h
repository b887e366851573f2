// Why a file cannot be read, in words, and the status that goes with it: the
// filter answers with a code, and the facts explain it ("color map cut
// short", "image data end before the last row (3 of 64 rows read)").
#pragma once

#include <cstdint>
#include <string>

#include "FltHost.h"
#include "tgaimage.h"

// Why the filter's header check refuses a file with these facts, in words;
// empty when it passes.
std::string headerProblem(const tgaimage_facts& f);

// Why the library does not convert the file's pixels; empty when it does.
std::string depthProblem(const tgaimage_facts& f);

// Why the filter's load refuses the color map it reads, as the facts show
// it before any load: too large for it, or cut short; empty when neither.
std::string mapProblem(const tgaimage_facts& f);

enum class FilterStage { Info, Load };

// The problem behind a refusal of the filter, as far as the facts explain it.
// rowsDelivered counts the rows a load handed over before it stopped.
std::string explainRefusal(const tgaimage_facts& f, FltStatus status, FilterStage stage,
                           uint32_t rowsDelivered);

// The library's status for a refusal of the filter's.
tgaimage_status statusOfRefusal(const tgaimage_facts& f, FltStatus status);
