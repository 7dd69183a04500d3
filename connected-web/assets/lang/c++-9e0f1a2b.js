export const keywords = ["class", "namespace", "template", "constexpr"];
