// Whether a name or title holds a control character (C0, DEL or C1: a tab or a line
// break pasted in) between its first and last visible characters, which the native side
// refuses in every folder name and template title; those at the ends are trimmed.
export const hasControlCharacter = (text: string): boolean => /[\u0000-\u001f\u007f-\u009f]/.test(text.trim());
