#pragma once
// The domain text of a page's resume list: which "domain" a page may name
// when it reads, drops or stores its site's unfinished transfer, and under
// which text the store keeps that transfer.
//
// A page names its site either as a whole origin or URL ("scheme://host
// [:port][/path]"), whose origin must be the page's own exactly, or as a
// bare host ("host", "host:port"), which must be its own origin's host. A
// bare host stands for the page's own origin, so its row carries the site
// like any other; a row that an earlier version kept under the bare text
// itself (with no site) is still found under that text. A program on this
// machine (no origin) may name any domain text, kept as it is.
#include <string>

// True when a page of `origin` may use the resume list of `domain`.
bool PageMayUseResumeDomain(const std::string& origin, const std::string& domain);

// The domain text under which the store keeps a page's resume row: the
// page's origin for a bare host, the domain text itself otherwise; empty
// when the page may not use the domain.
std::string ResumeListDomain(const std::string& origin, const std::string& domain);
