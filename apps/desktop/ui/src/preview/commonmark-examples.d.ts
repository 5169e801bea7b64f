// The CommonMark examples, as data (a test-only package).
declare module 'commonmark-spec' {
  const examples: {
    tests: Array<{ markdown: string; html: string; section: string; number: number }>;
  };
  export default examples;
}
