// The tools view: built-in and custom tools, the test panel of a custom tool
// with generated mock input, and the form that generates a Python tool.
const Tools = (() => {
const { html, raw } = Html;
const { cutText } = Format;
const { ic } = Icons;
const { S, setState, extendState, setIn } = State;
const { onAction } = Dom;
const { failureReason, getJson, sendJson, toast } = Api;
const { render } = Shell;

extendState({
  toolsList: null,
  toolsTab: 'builtin',
  toolsExpanded: null,
  toolsTestInput: {},
  toolsTestResult: null,
  toolsGenBusy: false,
  toolsGenResult: null,
  toolsForm: { name: '', description: '', model: null }, // the create form as typed
});

const DEFAULT_TOOL_MODEL = 'deze-4.20-beta-0309-non-reasoning';
// failed: the last load got no list (the view says so instead of "Built-in (0)").
const toolsView = { loading: false, failed: false };

async function loadTools() {
  if (toolsView.loading) return;
  toolsView.loading = true;
  const reply = await getJson('/api/tools');
  toolsView.loading = false;
  toolsView.failed = !Array.isArray(reply);
  if (!toolsView.failed) setState({ toolsList: reply.filter((t) => t && typeof t.name === 'string') });
  if (S.route === '/tools') render();
}

// The catalogue is read again each time the view is shown.
function toolsShown() {
  toolsView.failed = false;
  setState({ toolsList: null });
}

function findTool(name) {
  return (S.toolsList || []).find((t) => t.name === name);
}

function toolTestOutput(result) {
  if (result.output !== undefined && result.output !== null && result.output !== '')
    return typeof result.output === 'object' ? JSON.stringify(result.output, null, 2) : String(result.output);
  if (result.error) return String(result.error);
  return 'No output';
}

function renderTestPanel(tool) {
  const input = S.toolsTestInput[tool.name] !== undefined ? S.toolsTestInput[tool.name] : '{}';
  const result = S.toolsTestResult && S.toolsTestResult.name === tool.name ? S.toolsTestResult : null;
  const output = result
    ? html`<pre class="tool-output ${result.exit_code === 0 ? 'ok' : 'fail'}">${result.running ? 'No output' : toolTestOutput(result)}</pre>`
    : '';
  return html`<div class="tool-test">
    <div class="field-label">Input JSON</div>
    <textarea class="tool-input" rows="4" placeholder='{"key":"value"}' data-input="tool-input" data-name="${tool.name}" spellcheck="false">${input}</textarea>
    <div class="row-buttons">
      <button class="btn-small" data-click="tool-run" data-name="${tool.name}">${ic('play', 12)}Run</button>
      <button class="btn-small" data-click="tool-mock" data-name="${tool.name}">${ic('zap', 12)}Generate Mock</button>
    </div>${output}</div>`;
}

function renderToolItem(tool) {
  const open = S.toolsExpanded === tool.name;
  const custom = tool.is_custom === true;
  const description = String(tool.description || '');
  const body = open
    ? html`<div class="tool-body">
        <p>${description || 'No description'}</p>
        <div class="field-label">Parameters</div>
        <pre class="tool-params">${JSON.stringify(tool.parameters || {}, null, 2)}</pre>
        ${custom && html`<div class="row-buttons">
          <button class="btn-small" data-click="tool-test" data-name="${tool.name}">${ic('play', 12)}Test</button>
          <button class="btn-small btn-danger" data-click="tool-delete" data-name="${tool.name}">${ic('trash', 12)}Delete</button></div>
          ${renderTestPanel(tool)}`}
      </div>`
    : '';
  return html`<div class="tool-item${open ? ' open' : ''}" data-tool="${tool.name}">
    <div class="tool-head" role="button" tabindex="0" aria-expanded="${open ? 'true' : 'false'}" data-click="tool-expand" data-name="${tool.name}">
      <span class="chev">${ic('chevR', 14)}</span><span class="tool-name">${tool.name}</span>
      <span class="badge">${custom ? 'Custom' : 'Built-in'}</span>
      <span class="tool-desc">${cutText(description, 80)}</span></div>${body}</div>`;
}

function renderToolCreate() {
  const models = S.models.filter((m) => m && typeof m.id === 'string' && !m.id.includes('imagine'));
  const form = S.toolsForm;
  const fallback = models.some((m) => m.id === DEFAULT_TOOL_MODEL) ? DEFAULT_TOOL_MODEL : '';
  const preselect = form.model !== null && models.some((m) => m.id === form.model) ? form.model : fallback;
  const result = S.toolsGenResult;
  return html`<div class="card tool-create">
    <h3>${ic('zap', 16)}Generate a Python Tool</h3>
    <p class="muted">Describe what you want the tool to do and the AI will generate a Python script with structured input/output.</p>
    <label class="field-label" for="toolName">Tool Name (optional)</label>
    <input class="field" id="toolName" placeholder="custom_my_tool" value="${form.name}" data-input="tool-form" data-field="name">
    <label class="field-label" for="toolDesc">Description *</label>
    <textarea class="field" id="toolDesc" rows="4" placeholder="Describe what this tool should do, what inputs it takes, and what it should output..." data-input="tool-form" data-field="description">${form.description}</textarea>
    <label class="field-label" for="toolModel">Model</label>
    <select class="field" id="toolModel" data-change="tool-form" data-field="model">${models.map((m) => html`<option value="${m.id}"${m.id === preselect ? raw(' selected') : ''}>${m.id}</option>`)}</select>
    <div class="row-buttons">${S.toolsGenBusy
      ? html`<button class="btn-primary" disabled>${ic('refresh', 14)}Generating...</button>`
      : html`<button class="btn-primary" data-click="tool-generate">${ic('zap', 14)}Generate Tool</button>`}</div>
    ${result && html`<div class="tool-result"><div class="tool-result-title">Generated: ${result.name}</div>
      <p>${result.description}</p><div class="field-label">Script</div><pre class="tool-script">${result.script}</pre></div>`}
  </div>`;
}

function renderTools() {
  if (S.toolsList === null && toolsView.failed) {
    const why = failureReason('the server did not answer with the list');
    return html`<div class="view"><div class="view-head"><h2>${ic('wrench', 20)}Tools</h2></div>
      <div class="view-empty" role="status"><p>Could not load the tools: ${why}.</p>
      <button class="btn-small" data-click="tools-retry">${ic('refresh', 12)}Try again</button></div></div>`;
  }
  if (S.toolsList === null) {
    loadTools();
    return html`<div class="view"><div class="view-loading"><span class="spinner"></span>Loading tools...</div></div>`;
  }
  const builtin = S.toolsList.filter((t) => t.is_custom !== true);
  const custom = S.toolsList.filter((t) => t.is_custom === true);
  const tab = (value, label) =>
    html`<button class="view-tab${S.toolsTab === value ? ' active' : ''}" data-click="tools-tab" data-tab="${value}">${label}</button>`;
  let body;
  if (S.toolsTab === 'create') body = renderToolCreate();
  else if (S.toolsTab === 'custom')
    body = custom.length ? custom.map(renderToolItem) : html`<div class="view-empty"><p>No custom tools yet. Go to the Create tab to generate one.</p></div>`;
  else body = html`<p class="muted">These are the agent's built-in tools. They cannot be modified or disabled.</p>${builtin.map(renderToolItem)}`;
  return html`<div class="view">
    <div class="view-head"><h2>${ic('wrench', 20)}Tools</h2></div>
    <div class="view-tabs">${tab('builtin', `Built-in (${builtin.length})`)}${tab('custom', `Custom (${custom.length})`)}${tab('create', html`${ic('plus', 14)}Create`)}</div>
    <div class="tool-list" id="toolList">${body}</div></div>`;
}

function focusToolInput(name) {
  for (const area of document.querySelectorAll('textarea.tool-input')) if (area.dataset.name === name) area.focus();
}

async function runToolTest(name) {
  const text = S.toolsTestInput[name] !== undefined ? S.toolsTestInput[name] : '{}';
  let input;
  try {
    input = JSON.parse(text);
  } catch (e) {
    toast('Invalid JSON input', 'error');
    return;
  }
  setState({ toolsTestResult: { name, running: true } });
  render();
  try {
    const reply = await sendJson('POST', '/api/tools/test', { name, input });
    setState({ toolsTestResult: Object.assign({}, reply && typeof reply === 'object' ? reply : {}, { name }) });
  } catch (e) {
    setState({ toolsTestResult: { name, error: 'Request failed' } });
  }
  if (S.route === '/tools') render();
}

async function generateMock(name) {
  const tool = findTool(name);
  if (!tool) {
    toast('Tool not found', 'error');
    return;
  }
  toast('Generating mock data...', 'info');
  try {
    const reply = await sendJson('POST', '/api/tools/mock', {
      name: tool.name, description: tool.description, parameters: tool.parameters, model: DEFAULT_TOOL_MODEL,
    });
    if (reply && reply.error) {
      toast(String(reply.error), 'error');
      return;
    }
    const text = JSON.stringify(reply, null, 2);
    setIn('toolsTestInput', name, text);
    for (const area of document.querySelectorAll('textarea.tool-input')) if (area.dataset.name === name) area.value = text;
    toast('Mock data generated', 'success');
  } catch (e) {
    toast('Mock generation failed', 'error');
  }
}

async function deleteTool(name) {
  if (!confirm('Delete custom tool "' + name + '"?')) return;
  try {
    const reply = await sendJson('DELETE', '/api/tools/' + encodeURIComponent(name));
    if (reply && reply.ok === true) {
      toast('Tool deleted', 'success');
      setState({ toolsList: null });
      if (S.toolsExpanded === name) setState({ toolsExpanded: null });
      if (S.route === '/tools') render();
    } else {
      toast((reply && reply.error) || 'Delete failed', 'error');
    }
  } catch (e) {
    toast('Delete failed', 'error');
  }
}

async function generateTool() {
  const descriptionField = document.getElementById('toolDesc');
  const nameField = document.getElementById('toolName');
  const modelField = document.getElementById('toolModel');
  const description = descriptionField ? descriptionField.value : '';
  if (!description.trim()) {
    toast('Please enter a description', 'error');
    return;
  }
  const body = {
    description,
    name: nameField ? nameField.value : '',
    model: modelField && modelField.value ? modelField.value : DEFAULT_TOOL_MODEL,
  };
  setState({ toolsForm: { name: body.name, description, model: body.model } });
  setState({ toolsGenBusy: true });
  setState({ toolsGenResult: null });
  render();
  try {
    const reply = await sendJson('POST', '/api/tools/generate', body);
    if (reply && reply.error) toast(String(reply.error), 'error');
    else {
      setState({ toolsGenResult: reply });
      setState({ toolsList: null });
      setState({ toolsForm: { name: '', description: '', model: S.toolsForm.model } }); // done: the form is free again
      toast('Tool generated: ' + (reply && reply.name), 'success');
    }
  } catch (e) {
    toast('Generation failed', 'error');
  }
  setState({ toolsGenBusy: false });
  if (S.route === '/tools') render();
}

onAction('click', 'tools-tab', (button) => {
  setState({ toolsTab: button.dataset.tab });
  render();
});
onAction('click', 'tool-expand', (head) => {
  const name = head.dataset.name;
  setState({ toolsExpanded: S.toolsExpanded === name ? null : name });
  render();
});
// Test opens the tool's panel and puts the caret in its input.
onAction('click', 'tool-test', (button) => {
  setState({ toolsExpanded: button.dataset.name });
  render();
  focusToolInput(button.dataset.name);
});
onAction('input', 'tool-input', (area) => {
  setIn('toolsTestInput', area.dataset.name, area.value);
});
onAction('click', 'tool-run', (button) => runToolTest(button.dataset.name));
onAction('click', 'tool-mock', (button) => generateMock(button.dataset.name));
onAction('click', 'tool-delete', (button) => deleteTool(button.dataset.name));
onAction('click', 'tool-generate', () => generateTool());
// The create form is kept as typed, so that a render (or a failed generation)
// shows it again.
const keepToolForm = (field) => {
  setIn('toolsForm', field.dataset.field, field.value);
};
onAction('input', 'tool-form', keepToolForm);
onAction('change', 'tool-form', keepToolForm);

onAction('click', 'tools-retry', () => {
  toolsShown();
  render();
});

return { toolsShown, renderTools };
})();
