/*
 * Passes hubAnswersTarget, by way of targets/all.hpp, to the KIV_FUZZ_TARGET macro.
 */
#include "targets/all.hpp"

KIV_FUZZ_TARGET(hubAnswersTarget)
