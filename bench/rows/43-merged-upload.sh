# 10,000 files of 4 KiB to the fake transfer server: one merged upload (the
# files packed into the 2 MiB slices of one stream) beside one plain upload
# job of the same files (getFileInfo, attachFile and attachFileCompleted
# each), 4 sessions, in one program with the two jobs interleaved; both
# file lists are built before the jobs start, as a job's creator may. In files
# per second (higher is better; the ratio is merged over plain). Target:
# the merged upload at least 5x faster.
bench_gbench merge_upload_bench "(MergedUpload|PlainUpload)/iterations:1/real_time" 3
bench_row "10,000 files of 4 KiB, merged upload against plain (files/s)" \
  "$(bench_field files_per_second MergedUpload/iterations:1/real_time)" \
  "$(bench_field files_per_second PlainUpload/iterations:1/real_time)" "$GB_RSS_MIB"
