// The Inter faces of weights 400-700: each import adds one face per subset
// (cyrillic-ext, cyrillic, greek-ext, greek, vietnamese, latin-ext, latin), woff2 first,
// woff second, each limited to its subset's character ranges.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";
