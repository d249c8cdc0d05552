// The core library is the union of its modules; this unit only gives the archive a member.
namespace vumo::core {
int core_library_anchor = 0;
}
