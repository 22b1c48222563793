// Input unpacking and output packing around the task sequence.  Each step
// returns 0 or, after writing its message, the run's exit status (1).
#pragma once
#include <string>
#include <vector>

struct RUN;

// What an archive step returns when the client's quit or abort stopped it
// between two members (ZIP_OPTIONS::stopped): its line is written, and the
// run ends as the same request ends it later (exit 0).
enum { ARCHIVE_STOPPED = 2 };

// Unpacks the job's input archives into the working directory, but deletes
// none (see delete_unpacked_inputs).  Every archive is checked before any
// is unpacked, and one that fails refuses them all: a soft link that cannot
// be followed; an archive missing at the first start; a directory that
// zip_list refuses ("quorl_unzip() error: N"); a member that would replace
// a file of the slot's own (init_data.xml, job.xml, the checkpoint and
// file-list files, stderr.txt, any quorl_ file, the job's archives), by
// its name or by what it opens there (a short name); a member whose path
// is longer than the system takes; declared sizes that add up to more than
// the init data's rsc_disk_bound.  Every archive is held against change
// from its check to the end of the step, and one that fails while it is
// unpacked leaves nothing of itself.  An archive named outside the slot is unpacked at the
// first start only.  unpacked gets the logical names, inside the slot, of
// the archives unpacked now.  0, 1, or ARCHIVE_STOPPED (its line written).
int unzip_inputs(const RUN& run, bool first_start, std::vector<std::string>& unpacked);
// Deletes the unpacked archives' logical files (a soft link's target stays),
// once the checkpoint has recorded the first start: a runner stopped before
// finds them still there and unpacks them again.
void delete_unpacked_inputs(const std::vector<std::string>& unpacked);
// Packs the files that the job produced into the output archive: at the
// path that a soft-link file of its name names, else at its name; nothing
// when that path exists already (an earlier run made it).  A soft link that
// cannot be followed fails the step.  0, 1, or ARCHIVE_STOPPED (its line
// written, no archive left).
int zip_outputs(const RUN& run);
