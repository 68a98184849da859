export * from "./wrappers";
