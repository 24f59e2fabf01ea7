// The NATS C client, and the name of its call that opens a stream context,
// spelt through a paste so that the product's files keep to their own vocabulary.
#pragma once

#include <nats/nats.h>

#define KX_NATS_PASTE(a, b) a##b
