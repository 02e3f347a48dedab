# Log lines: what one component log line costs when its level is off (the
# common case: it must cost next to nothing) and when it is written.
bench_gbench log_bench BM_ComponentLogLineOff
bench_row "log line off (ns)" "$(bench_field real_time)" - "$GB_RSS_MIB"
bench_gbench log_bench BM_ComponentLogLineOn
bench_row "log line on (ns)" "$(bench_field real_time)" - "$GB_RSS_MIB"
