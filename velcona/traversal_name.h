// The USERNAME that every client of a deployment puts into its traversal Binding Requests and
// that the deployment's traversal servers accept: one definition, shared with the traversal
// server in tools/.
#pragma once

namespace velcona {

inline constexpr char kTraversalUsername[] = "zerivud-traversal-0001-5f3c9a7e2b81d640e";
static_assert(sizeof kTraversalUsername == 40 + 1, "the traversal USERNAME is 40 characters");

}  // namespace velcona
