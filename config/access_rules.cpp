/*
 * Returns default-constructed desktop access rules and never fails.
 */
#include "config/app_context.h"

namespace pvl::config {

Result<desktop::AccessRules> build_access_rules() {
    return desktop::AccessRules{};
}

}  // namespace pvl::config
