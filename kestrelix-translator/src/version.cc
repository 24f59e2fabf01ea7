/*
 * Returns KESTRELIX_VERSION as a string view, without copying the text.
 */
#include "version.h"

namespace kestrelix {

std::string_view program_version() { return KESTRELIX_VERSION; }

}  // namespace kestrelix
