# Log lines: what one component log line costs when its level is off (the
# common case: it must cost next to nothing) and when it is written.
bench_gbench log_bench BM_ComponentLogLineOff
bench_row "log line off (ns)" "$(bench_field real_time)" - "$GB_RSS_MIB"
bench_gbench log_bench BM_ComponentLogLineOn
bench_row "log line on (ns)" "$(bench_field real_time)" - "$GB_RSS_MIB"
# A transfer job's log line (a session's per-slice debug line): dropped by
# its level it is never formatted; beside it the same line written, in the
# same run.
bench_gbench job_log_bench "BM_JobLogLine(Dropped|Written)"
bench_row "job log line dropped (ns) vs written" "$(bench_field real_time BM_JobLogLineDropped)" \
  "$(bench_field real_time BM_JobLogLineWritten)" "$GB_RSS_MIB"
