// Channel names that each writer has to change, or must not, and how each writes them.
#pragma once

struct AwkwardName {
    const char* own;     // as the host and the subplugin hold it
    const char* json;    // the body of the status document's string
    const char* listed;  // the channel list's ChInfo
    const char* path;    // the channel page, and the stream path
    const char* html;    // the channel index's link
    const char* xns;     // an XNS file name, before its ".(id).mpg"
};

inline const AwkwardName kAwkwardNames[] = {
    {"News 24/7 & Sport", "News 24/7 & Sport", "News 24 7 * Sport", "News_24_7_*_Sport", "News 24/7 &amp; Sport",
     "News 24 7 + Sport"},
    {"C:\\Films\\Best", "C:\\\\Films\\\\Best", "C  Films Best", "C__Films_Best", "C:\\Films\\Best", "C: Films Best"},
    {"Tom & Jerry <\"Kids\"> 'Live'", "Tom & Jerry <\\\"Kids\\\"> 'Live'", "Tom * Jerry   Kids   'Live'",
     "Tom_*_Jerry___Kids___'Live'", "Tom &amp; Jerry &lt;&quot;Kids&quot;&gt; &#39;Live&#39;",
     "Tom + Jerry   Kids   'Live'"},
    {"Caf\xe9 Cr\xe8me", "Caf\\u00e9 Cr\\u00e8me", "Caf\xe9 Cr\xe8me", "Caf_Crme", "Caf\xe9 Cr\xe8me",
     "Caf\xe9 Cr\xe8me"},
    {"  Two  Spaces  ", "  Two  Spaces  ", "Two  Spaces", "__Two__Spaces__", "  Two  Spaces  ", "  Two  Spaces  "},
    {"Film (1999)", "Film (1999)", "Film (1999)", "Film_(1999)", "Film (1999)", "Film [1999]"},
    {"", "", "", "", "Channel 5", ""},
};
// The id the subplugin gives every one of them.
constexpr unsigned kAwkwardId = 5;
