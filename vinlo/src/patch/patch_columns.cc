/*
 * Checks a column patch request and works out which top-level columns survive and under what
 * names, then hands the layout and writing to the patch image functions. Every donor is parsed and
 * taken before the source file is parsed, so a bad donor fails first. Drops, then renames, are
 * applied to per-column flags and names indexed like the source schema. The result list is checked
 * to be non-empty and free of duplicate names before build_nodes and write_image run, so those two
 * never see a conflicting schema.
 */
#include "vinlo/src/patch/patch_columns.h"

#include "vinlo/src/patch/patch_image.h"
#include "vinlo/src/patch/patch_input.h"

namespace vinlo {

Status patch_columns(const void* file, std::size_t size, const std::vector<std::string>& drops,
                     const std::vector<std::pair<std::string, std::string>>& renames,
                     const std::vector<std::vector<uint8_t>>& donors, std::vector<uint8_t>* out) {
  return catch_out_of_memory([&]() -> Status {
    if (file == nullptr || out == nullptr) {
      return Status(Code::Malformed, "patch_columns: null file or output");
    }
    // A request with nothing to change is refused rather than copied through unchanged.
    if (drops.empty() && renames.empty() && donors.empty()) {
      return Status(Code::Malformed, "patch_columns: no changes to make");
    }

    // Sized once and never resized afterwards, so the pointers later taken to each donor's schema
    // name stay valid.
    std::vector<patch::Donor> taken(donors.size());
    for (std::size_t d = 0; d < donors.size(); ++d) {
      patch::Parsed parsed;
      VINLO_RETURN_IF_ERROR(
          patch::parse_file(donors[d].data(), donors[d].size(), "donor", &parsed));
      VINLO_RETURN_IF_ERROR(patch::take_donor(parsed, &taken[d]));
    }

    patch::Parsed source;
    VINLO_RETURN_IF_ERROR(
        patch::parse_file(static_cast<const uint8_t*>(file), size, "file", &source));
    const std::size_t columns = source.schema.size();

    // Every column starts kept under its stored name.
    std::vector<bool> keep(columns, true);
    std::vector<std::string> names(columns);
    for (std::size_t i = 0; i < columns; ++i) names[i] = source.schema[i].name;

    // The search runs over the stored schema, not over keep, so naming the same column twice in
    // drops still succeeds. A name shared by several columns drops them all.
    for (const std::string& drop : drops) {
      bool found = false;
      for (std::size_t i = 0; i < columns; ++i) {
        if (source.schema[i].name == drop) {
          keep[i] = false;
          found = true;
        }
      }
      if (!found) {
        return patch::fail_patch(Code::Malformed, "patch_columns: no column named '%s' to drop",
                                 drop.c_str());
      }
    }
    // Matched against the stored names, so two pairs can swap names and a
    // chain needs a stored column of the middle name.
    for (const auto& [from, to] : renames) {
      // The search ignores keep, so renaming a column that was also dropped is accepted; the new
      // name is simply never written.
      bool found = false;
      for (std::size_t i = 0; i < columns; ++i) {
        if (source.schema[i].name == from) {
          // When several pairs share a source name, the last one wins: ("a","x") then ("a","y")
          // leaves "y".
          names[i] = to;
          found = true;
        }
      }
      if (!found) {
        return patch::fail_patch(Code::Malformed, "patch_columns: no column named '%s' to rename",
                                 from.c_str());
      }
    }

    // Pointers into names and taken, in output order: kept columns first, then donors.
    std::vector<const std::string*> result;
    for (std::size_t i = 0; i < columns; ++i) {
      if (keep[i]) result.push_back(&names[i]);
    }
    for (const patch::Donor& donor : taken) result.push_back(&donor.schema.name);
    // Only possible when every stored column is dropped and no donor is given.
    if (result.empty()) {
      return Status(Code::Malformed,
                    "patch_columns: dropping every column would leave no relation");
    }
    // Pairwise comparison catches, for example, a rename onto the name of a column that is still
    // kept, or a donor whose name matches a kept column.
    for (std::size_t i = 0; i < result.size(); ++i) {
      for (std::size_t j = i + 1; j < result.size(); ++j) {
        if (*result[i] == *result[j]) {
          return patch::fail_patch(Code::Malformed,
                                   "patch_columns: the result would have two columns named '%s'",
                                   result[i]->c_str());
        }
      }
    }

    std::vector<patch::OutNode> nodes;
    // build_nodes needs only the kept flags; the final names are applied when write_image writes
    // the schema entries.
    patch::build_nodes(source, keep, taken, &nodes);
    return patch::write_image(source, keep, names, taken, nodes, out);
  });
}

}  // namespace vinlo
