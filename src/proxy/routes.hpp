// Route families of the Proxy API. Each family lives in its own file and adds its handlers to the
// Router through one registration function; the server calls each of them once, before it starts
// serving, in this order (see ROUTES.md).
#pragma once

#include "proxy/frame.hpp"

namespace tollvane::proxy {

/// POST /proxy/{agent_id}/v1/chat/completions (chat.cpp).
void register_chat_routes(Router& router);
/// /agents, /agents/{agent_id}, /logs, /agents/{agent_id}/logs, /dashboard (management.cpp).
void register_management_routes(Router& router);
/// POST /proxy/{agent_id}/v1/responses (responses.cpp).
void register_responses_routes(Router& router);
/// POST /proxy/{agent_id}/v1/embeddings, GET /proxy/{agent_id}/v1/models (embeddings.cpp).
void register_embeddings_routes(Router& router);
/// POST /proxy/{agent_id}/v1/messages and .../messages/count_tokens (messages.cpp).
void register_messages_routes(Router& router);

}  // namespace tollvane::proxy
