// Voyage-style embeddings as the fake server speaks them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::embeddings {

inline constexpr std::string_view kEmbeddingsPath = "/v1/embeddings";

// One vector of `dimensions` numbers for each text of the request's `input`, in order.
Responder embeddingsAnswer(size_t dimensions);

inline constexpr std::string_view kContextualPath = "/native/voyage/contextualizedembeddings";

// The contextualized-embeddings format: 401 unless the bearer is `key`; 400 naming the field
// unless the body has the model, one list of inputs, an input type, 1024 dimensions and float;
// then one vector per input of the document, {"data":[{"index":0,"data":[{"index":i,...}]}]}.
Responder contextualAnswer(std::string key);
// The vector the contextual answer gives a text: 1024 values from its bytes, never all zero.
std::vector<float> contextualVectorFor(std::string_view text);
// The answer body for the given vectors.
std::string contextualBody(const std::vector<std::vector<float>>& vectors);

}  // namespace kelto::testing::embeddings
