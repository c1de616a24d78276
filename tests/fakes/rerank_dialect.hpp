// The model service's rerank endpoint as the fake server speaks it.
#pragma once

#include <string_view>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::rerank {

inline constexpr std::string_view kRerankPath = "/v1/rerank";

enum class Answer {
  kResults,      // every index of top_n, last document first, under "results"
  kData,         // the same under "data"
  kShort,        // one element fewer than top_n
  kDuplicate,    // index 0 twice
  kOutOfRange,   // an index equal to the number of documents
  kNotFinite,    // a score that reads as infinity
  kRedirect,     // 302 to the same path
  kOversized,    // a valid answer padded past 1 MiB
  kHeld,         // no answer until the client gives up
};

Responder rerankAnswer(Answer kind);

}  // namespace kelto::testing::rerank
