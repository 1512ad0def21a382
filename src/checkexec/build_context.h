// Image build contexts: the paths a check's image build names, cleaned and
// confined to the context folder, and the family that tells builds apart
// apart from their content.
#ifndef TW_CHECKEXEC_BUILD_CONTEXT_H_
#define TW_CHECKEXEC_BUILD_CONTEXT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::checkexec {

// A Dockerfile or input path cleaned relative to the build context: no
// control characters, not blank, not absolute, no ".." segment and nothing
// that cleans to above the context; "." only when allowDot. Messages quote
// the path as written.
Result<std::string> cleanContextRel(std::string_view path, bool allowDot);

// 16 lowercase hexadecimal digits naming a build by its scope, its context
// folder (a logical path) and its Dockerfile's place, never its content.
std::string builtImageFamily(std::string_view scope, std::string_view contextDir, std::string_view dockerfile);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_BUILD_CONTEXT_H_
