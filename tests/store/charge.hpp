// Builds a Charge for tests.
#pragma once

#include <string>

#include "store/storage.hpp"

namespace tollvane::test {

inline store::Charge charge(const std::string& agent, double cost, const std::string& model = "m") {
    store::Charge c;
    c.agent_id = agent;
    c.model = model;
    c.cost = cost;
    return c;
}

}  // namespace tollvane::test
