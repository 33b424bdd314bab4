# shellcheck shell=sh
# Sourced by scripts/cross-deps.sh and scripts/musl-deps.sh: json-c,
# libmosquitto (without TLS, which the tests do not need) and cJSON from
# Debian's own source packages (apt-get source; scripts/install-deps.sh adds
# the deb-src entry, checked with the archive's key), each built with the
# caller's build function (name, source directory, CMake options).
#   debian_libs SRC STATIC TAG
# SRC: where the sources are unpacked; STATIC: ON for static libraries, OFF
# for shared ones; TAG: the caller's name in messages.
debian_libs() {
    dl_src=$1
    dl_static=$2
    dl_tag=$3
    (cd "$dl_src" && apt-get source -qq --only-source json-c mosquitto cjson >sources.log 2>&1) || {
        cat "$dl_src/sources.log" >&2
        echo "$dl_tag: apt-get source failed (scripts/install-deps.sh adds the deb-src entry)" >&2
        exit 1
    }
    for dl_name in json-c mosquitto cjson; do
        # The unpacked tree: name-version, the only directory of that name.
        eval "dir_$(echo "$dl_name" | tr - _)=\$(find \"\$dl_src\" -maxdepth 1 -type d -name \"\$dl_name-[0-9]*\" | head -n 1)"
    done
    # shellcheck disable=SC2154 # set by the eval above
    {
        build json-c "$dir_json_c" -DBUILD_STATIC_LIBS="$dl_static" -DBUILD_TESTING=OFF \
            -DDISABLE_WERROR=ON
        build cjson "$dir_cjson" -DENABLE_CJSON_TEST=OFF -DENABLE_CJSON_UTILS=OFF \
            -DENABLE_CUSTOM_COMPILER_FLAGS=OFF
        build mosquitto "$dir_mosquitto" -DWITH_TLS=OFF -DWITH_CJSON=OFF \
            -DWITH_STATIC_LIBRARIES="$dl_static" -DWITH_BROKER=OFF -DWITH_APPS=OFF \
            -DWITH_PLUGINS=OFF -DWITH_CLIENTS=OFF -DWITH_LIB_CPP=OFF -DDOCUMENTATION=OFF \
            -DWITH_SRV=OFF
    }
}
