// The embeddings and model-list routes, both on endpoints beside the agent's chat endpoint:
// POST /proxy/{agent_id}/v1/embeddings is capped and charged like a chat call with input tokens
// only and is never streamed; GET /proxy/{agent_id}/v1/models is a free passthrough, never capped,
// logged or charged, so a spent budget never stops a client that lists models at start.
//
// Thread rules: both routes run on the event loop of the call's connection. The usage helper is a
// plain function, usable from any thread.
#pragma once

#include <cstdint>

#include "common/json.hpp"

namespace tollvane::proxy {

/// The input tokens of an embeddings answer's usage: prompt_tokens when set, else total_tokens
/// when set, else 0.
std::int64_t embeddings_input_tokens(const json& usage);

}  // namespace tollvane::proxy
