// What a shortcut reports.
//
// cluster_refine's one-pass tables and block distances stand in for the
// calls they replace only where nobody can tell the difference, and some of
// that is known only once the work has begun.  Each attempt then ends one
// of three ways, and the caller goes on accordingly:
//
//   taken      the work is done;
//   declined   the calls have to do it, and nothing is raised;
//   failed     the exception is set, and the call ends.
#pragma once

namespace korlith::densegrp {

enum class Shortcut { taken, declined, failed };

}  // namespace korlith::densegrp
