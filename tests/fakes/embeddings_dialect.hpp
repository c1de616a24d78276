// Voyage-style embeddings as the fake server speaks them.
#pragma once

#include <string_view>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::embeddings {

inline constexpr std::string_view kEmbeddingsPath = "/v1/embeddings";

// One vector of `dimensions` numbers for each text of the request's `input`, in order.
Responder embeddingsAnswer(size_t dimensions);

}  // namespace kelto::testing::embeddings
