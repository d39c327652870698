// The windowing layer's client-size query, answered by the test: the size it sets here
// and how often it was asked.
#pragma once

namespace gltest {

inline int g_clientWidth = 0;
inline int g_clientHeight = 0;
inline int g_sizeQueries = 0;

}  // namespace gltest
