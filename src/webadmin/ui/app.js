/* Quorlin群管 console: one page, no framework. Every text from members,
 * groups or remote servers is drawn with textContent, never as markup. */
(function () {
  'use strict';

  // ---------- base path, storage ----------
  var BASE = (function () {
    var b = window.__VELMORA_ADMIN_BASE_PATH__;
    b = typeof b === 'string' ? b : '';
    if (b.slice(-1) === '/') b = b.slice(0, -1);
    return b;
  })();
  function withBase(path) {
    return typeof path === 'string' && path.charAt(0) === '/' && path.charAt(1) !== '/' ? BASE + path : path;
  }
  var LOGO = withBase('/gm-logo.svg');
  var ILLUSTRATION = withBase('/ai-assistant-v1.png');

  function store(kind) {
    try { return kind === 'tab' ? window.sessionStorage : window.localStorage; } catch (e) { return null; }
  }
  function getKey(kind, key) {
    var s = store(kind);
    try { return s ? s.getItem(key) : null; } catch (e) { return null; }
  }
  function setKey(kind, key, value) {
    var s = store(kind);
    try { if (s) s.setItem(key, String(value)); } catch (e) { /* storage full or denied */ }
  }
  function delKey(kind, key) {
    var s = store(kind);
    try { if (s) s.removeItem(key); } catch (e) { /* ignore */ }
  }

  var FEATURE_SECTION = '功能配置';
  var SECTION_ORDER = ['概览', '对接框架', '插件管理', '菜单系统', '功能配置', '系统'];
  var SECTION_ICONS = {
    '概览': 'gauge-high', '对接框架': 'plug', '插件管理': 'shield-halved', '菜单系统': 'list',
    '功能配置': 'users-gear', '系统': 'database'
  };
  var PAGE_ICONS = {
    'dashboard': 'gauge-high', 'plugin-home': 'house', 'group-authorizations': 'shield-halved',
    'join-email': 'envelope', 'menu-management': 'list', 'command-customization': 'code',
    'prompt-customization': 'bell', 'services': 'server', 'accounts': 'users', 'online-update': 'arrows-rotate',
    'task-executions': 'clock', 'variables': 'square-root-variable', 'operation-logs': 'clipboard-list',
    'join-switches': 'door-open', 'lists': 'user-shield', 'media-policy': 'ban', 'review': 'user-check',
    'card-management': 'address-card', 'qa': 'comments', 'scheduled': 'clock', 'advertising': 'rectangle-ad',
    'feedback-settings': 'comments', 'inactive-members': 'users', 'voice-system': 'bell', 'hourly': 'cloud-sun',
    'self-recall': 'rotate', 'points': 'coins', 'invites': 'chart-column', 'anti-spam': 'filter-circle-xmark',
    'recall-notice': 'bell', 'points-store': 'store', 'command-cooldown': 'stopwatch', 'mantou': 'coins',
    'entertainment': 'gamepad'
  };

  // ---------- state ----------
  var S = {
    token: '',
    catalog: [],
    profile: null,
    page: null,
    data: null,
    editing: null,
    openSections: [],
    navSearch: '',
    selfId: getKey('tab', 'gm_plugin_qq') || '',
    groupId: getKey('tab', 'gm_group_id') || '',
    traffic: [],
    view: 0,
    seq: {},
    overviewTimer: 0,
    overviewBusy: false,
    accountsTimer: 0,
    tickTimer: 0,
    started: false
  };

  // ---------- DOM helpers ----------
  function $(id) { return document.getElementById(id); }
  function h(tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'text') el.textContent = String(v);
        else if (k === 'class') el.className = v;
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(k.slice(2), v);
        else if (k === 'value') el.value = v;
        else if (k === 'checked' || k === 'disabled' || k === 'selected' || k === 'hidden' || k === 'required' ||
                 k === 'readOnly' || k === 'multiple') el[k] = !!v;
        else el.setAttribute(k, v === true ? '' : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }
  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(el, c); }); return; }
    el.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }
  var SVGNS = 'http://www.w3.org/2000/svg';
  function icon(name, cls) {
    var set = window.GM_ICONS || {};
    var svg = document.createElementNS(SVGNS, 'svg');
    svg.setAttribute('class', 'icon' + (cls ? ' ' + cls : ''));
    svg.setAttribute('aria-hidden', 'true');
    var def = set[name];
    if (def) {
      svg.setAttribute('viewBox', def[0]);
      var p = document.createElementNS(SVGNS, 'path');
      p.setAttribute('fill', 'currentColor');
      p.setAttribute('d', def[1]);
      svg.appendChild(p);
    } else {
      svg.setAttribute('viewBox', '0 0 16 16');
      var c = document.createElementNS(SVGNS, 'circle');
      c.setAttribute('cx', '8'); c.setAttribute('cy', '8'); c.setAttribute('r', '6');
      c.setAttribute('fill', 'currentColor');
      svg.appendChild(c);
    }
    return svg;
  }
  function btn(label, cls, onclick, iconName) {
    var b = h('button', { type: 'button', class: 'btn ' + (cls || 'ghost'), onclick: onclick });
    if (iconName) b.appendChild(icon(iconName));
    b.appendChild(h('span', { text: label }));
    return b;
  }
  function setBtnLabel(b, label) {
    var span = b.querySelector('span');
    if (span) span.textContent = label; else b.textContent = label;
  }
  function badge(text, state) { return h('span', { class: 'badge ' + (state || ''), text: text }); }

  // ---------- formatting ----------
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function parseTime(v) {
    if (v === null || v === undefined || v === '') return null;
    var d = typeof v === 'number' ? new Date(v * 1000) : new Date(v);
    if (isNaN(d.getTime()) || d.getFullYear() <= 1) return null;
    return d;
  }
  function fmtTime(v) {
    var d = parseTime(v);
    if (!d) return '-';
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  function fmtDateTime(v) {
    var d = parseTime(v);
    if (!d) return '-';
    return fmtTime(v) + ':' + pad2(d.getSeconds());
  }
  function fmtBytes(n) {
    n = Number(n) || 0;
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    if (i === 0) return Math.round(n) + ' B';
    return (n < 100 ? n.toFixed(1) : String(Math.round(n))) + ' ' + units[i];
  }
  function fmtRate(n) { return fmtBytes(n) + '/s'; }
  function fmtDuration(sec) {
    sec = Math.max(0, Math.floor(Number(sec) || 0));
    var d = Math.floor(sec / 86400), hh = Math.floor(sec % 86400 / 3600), m = Math.floor(sec % 3600 / 60), s = sec % 60;
    var out = '';
    if (d) out += d + '天';
    if (d || hh) out += hh + '小时';
    if (d || hh || m) out += m + '分';
    return out + s + '秒';
  }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function str(v) { return v === null || v === undefined ? '' : String(v); }
  function shortVersion(v) {
    v = str(v);
    var m = /(?:^|[-_])v(\d+)$/.exec(v);
    return m ? 'v' + m[1] : v;
  }
  function pageTitle(p) { return p.id === 'group-authorizations' ? '本地群开关' : p.title; }

  // ---------- messages ----------
  var toastTimer = 0, toastFade = 0;
  function toast(text, style, ms) {
    var el = $('toast');
    clearTimeout(toastTimer); clearTimeout(toastFade);
    el.textContent = str(text);
    el.className = 'toast ' + (style === 'success' ? 'success' : 'info');
    el.hidden = false;
    toastTimer = setTimeout(function () {
      el.classList.add('fading');
      toastFade = setTimeout(function () { el.hidden = true; el.classList.remove('fading'); }, 400);
    }, ms || 3000);
  }
  function toastError(err) { toast(err && err.message ? err.message : str(err), 'info'); }

  // ---------- requests ----------
  function ApiError(message, status) { this.message = message; this.status = status; }
  ApiError.prototype = Object.create(Error.prototype);

  function api(method, path, body, opts) {
    var headers = { 'Content-Type': 'application/json' };
    if (S.token) headers.Authorization = 'Bearer ' + S.token;
    var init = { method: method, headers: headers, credentials: 'same-origin' };
    if (body !== undefined) init.body = JSON.stringify(body);
    return fetch(withBase(path), init).then(function (resp) {
      return resp.text().then(function (text) {
        var payload = null;
        try { payload = JSON.parse(text); } catch (e) { payload = null; }
        if (resp.status === 401 && path !== '/api/admin/login') {
          sessionExpired();
          throw new ApiError(payload && payload.message ? payload.message : '请先登录', 401);
        }
        if (!payload || typeof payload !== 'object') {
          throw new ApiError('服务响应无效', resp.status);
        }
        if (!resp.ok || payload.code !== 0) {
          throw new ApiError(payload.message ? str(payload.message) : '请求失败', resp.status);
        }
        return payload.data;
      });
    }, function () {
      throw new ApiError('请求失败', 0);
    });
  }
  function query(params) {
    var parts = [];
    Object.keys(params).forEach(function (k) {
      if (params[k] !== undefined && params[k] !== null && params[k] !== '') {
        parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(params[k]));
      }
    });
    return parts.length ? '?' + parts.join('&') : '';
  }
  function seg(v) { return encodeURIComponent(str(v)); }
  // The newest request of a kind wins: older answers are dropped.
  function latest(kind, promise) {
    var n = (S.seq[kind] || 0) + 1;
    S.seq[kind] = n;
    return promise.then(function (v) {
      if (S.seq[kind] !== n) throw new ApiError('__stale__', 0);
      return v;
    }, function (e) {
      if (S.seq[kind] !== n) throw new ApiError('__stale__', 0);
      throw e;
    });
  }
  function isStale(e) { return e && e.message === '__stale__'; }

  // ---------- token, login ----------
  function forgetToken() {
    S.token = '';
    delKey('lasting', 'gm_token');
    delKey('tab', 'gm_token');
  }
  function sessionExpired() {
    forgetToken();
    stopTimers();
    S.view++;
    showLogin();
  }
  function showLogin() {
    closeConfirm(false);
    closeEditor();
    $('app-shell').hidden = true;
    $('login-screen').hidden = false;
    var pw = $('login-password');
    if (pw) setTimeout(function () { pw.focus(); }, 0);
  }
  function showShell() {
    $('login-screen').hidden = true;
    $('app-shell').hidden = false;
    $('login-error').textContent = '';
  }

  function startConsole() {
    Promise.all([api('GET', '/api/admin/profile'), api('GET', '/api/admin/catalog')]).then(function (res) {
      S.profile = res[0] || {};
      S.catalog = Array.isArray(res[1]) ? res[1] : [];
      var saved = getKey('lasting', 'gm_nav_open_sections');
      var open = null;
      try { open = saved ? JSON.parse(saved) : null; } catch (e) { open = null; }
      S.openSections = Array.isArray(open) ? open : ['概览', '插件管理'];
      $('logout-button').hidden = S.profile.auth_required === false;
      showShell();
      showAvatar(S.selfId);
      refreshAvatar();
      renderNav();
      var want = getKey('tab', 'gm_active_module');
      var scroll = num(getKey('tab', 'gm_active_module_scroll'));
      openPage(findPage(want) ? want : 'dashboard', scroll);
    }, function () {
      forgetToken();
      showLogin();
    });
  }

  function bindLogin() {
    $('login-toggle').addEventListener('click', function () {
      var pw = $('login-password');
      var show = pw.type === 'password';
      pw.type = show ? 'text' : 'password';
      $('login-toggle').textContent = show ? '隐藏' : '显示';
    });
    $('login-form').addEventListener('submit', function (ev) {
      ev.preventDefault();
      var submit = $('login-submit');
      submit.disabled = true;
      $('login-error').textContent = '';
      api('POST', '/api/admin/login', { username: $('login-username').value, password: $('login-password').value })
        .then(function (data) {
          S.token = str(data && data.token);
          setKey('lasting', 'gm_token', S.token);
          $('login-password').value = '';
          startConsole();
        }, function (err) {
          $('login-error').textContent = err.message;
        }).then(function () { submit.disabled = false; });
    });
    $('logout-button').addEventListener('click', function () {
      api('POST', '/api/admin/logout').catch(function () { /* ignored */ }).then(function () {
        forgetToken();
        window.location.reload();
      });
    });
  }

  // ---------- avatar ----------
  function avatarURL(qq) {
    qq = str(qq);
    return /^\d+$/.test(qq) ? 'https://q1.qlogo.cn/g?b=qq&nk=' + qq + '&s=640' : LOGO;
  }
  function avatarImg(qq, cls) {
    var img = h('img', { class: cls || 'avatar', alt: '', src: avatarURL(qq), referrerpolicy: 'no-referrer' });
    img.addEventListener('error', function () { if (img.getAttribute('src') !== LOGO) img.src = LOGO; });
    return img;
  }
  function showAvatar(qq) {
    var img = $('bot-avatar');
    if (!img.dataset.bound) {
      img.dataset.bound = '1';
      img.addEventListener('error', function () { if (img.getAttribute('src') !== LOGO) img.src = LOGO; });
    }
    var want = avatarURL(qq);
    if (img.getAttribute('src') !== want) img.src = want;
  }
  function refreshAvatar() {
    latest('avatar', api('GET', '/api/admin/plugin-home')).then(function (d) {
      var accounts = (d && d.accounts) || [];
      var pick = accounts.filter(function (a) { return a.self_id === S.selfId; })[0] || accounts[0];
      showAvatar(pick ? pick.self_id : S.selfId);
    }, function () { /* the sidebar keeps what it shows */ });
  }

  function setSelection(selfId, groupId) {
    if (selfId !== undefined) {
      S.selfId = str(selfId);
      if (S.selfId) setKey('tab', 'gm_plugin_qq', S.selfId); else delKey('tab', 'gm_plugin_qq');
      showAvatar(S.selfId);
    }
    if (groupId !== undefined) {
      S.groupId = str(groupId);
      if (S.groupId) setKey('tab', 'gm_group_id', S.groupId); else delKey('tab', 'gm_group_id');
    }
  }

  // ---------- navigation ----------
  function findPage(id) {
    for (var i = 0; i < S.catalog.length; i++) if (S.catalog[i].id === id) return S.catalog[i];
    return null;
  }
  function isFeature(p) { return p && p.section === FEATURE_SECTION; }
  function sectionRank(s) {
    var i = SECTION_ORDER.indexOf(s);
    return i < 0 ? -1 : i;
  }
  function saveSections() { setKey('lasting', 'gm_nav_open_sections', JSON.stringify(S.openSections)); }
  function wide() { return window.matchMedia('(min-width: 761px)').matches; }

  function renderNav() {
    var nav = clear($('nav'));
    var text = S.navSearch.trim().toLowerCase();
    var groups = [];
    var bySection = {};
    S.catalog.forEach(function (p) {
      if (text) {
        var hay = (pageTitle(p) + '\n' + str(p.title) + '\n' + str(p.description) + '\n' + str(p.section)).toLowerCase();
        if (hay.indexOf(text) < 0) return;
      }
      if (!bySection[p.section]) { bySection[p.section] = []; groups.push(p.section); }
      bySection[p.section].push(p);
    });
    groups.sort(function (a, b) { return sectionRank(a) - sectionRank(b); });
    $('nav-search-clear').hidden = !S.navSearch;
    if (!groups.length) { nav.appendChild(h('p', { class: 'nav-empty', text: '没有匹配的功能' })); return; }
    groups.forEach(function (section) {
      var open = !!text || S.openSections.indexOf(section) >= 0;
      var head = h('button', { type: 'button', class: 'nav-section' + (open ? ' open' : ''), title: section,
        'aria-expanded': open ? 'true' : 'false' },
      icon(SECTION_ICONS[section] || 'layer-group'), h('span', { class: 'nav-label', text: section }),
      icon('chevron-down', 'chev'));
      head.addEventListener('click', function () { toggleSection(section); });
      var list = h('div', { class: 'nav-items' });
      list.hidden = !open;
      bySection[section].forEach(function (p) {
        var item = h('a', { href: '#', class: 'nav-item' + (S.page && S.page.id === p.id ? ' active' : ''),
          title: pageTitle(p), 'data-page': p.id },
        icon(PAGE_ICONS[p.id] || 'circle-info'), h('span', { class: 'nav-label', text: pageTitle(p) }));
        item.addEventListener('click', function (ev) { ev.preventDefault(); openPage(p.id, 0); });
        list.appendChild(item);
      });
      nav.appendChild(h('div', { class: 'nav-group' }, head, list));
    });
  }
  function toggleSection(section) {
    var shell = $('app-shell');
    if (wide() && shell.classList.contains('collapsed')) {
      setCollapsed(false);
      if (S.openSections.indexOf(section) < 0) S.openSections.push(section);
    } else {
      var i = S.openSections.indexOf(section);
      if (i >= 0) S.openSections.splice(i, 1); else S.openSections.push(section);
    }
    saveSections();
    renderNav();
  }
  function setCollapsed(on) {
    $('app-shell').classList.toggle('collapsed', on);
    setKey('lasting', 'gm_sidebar_collapsed', on ? '1' : '0');
    var b = $('sidebar-collapse');
    clear(b).appendChild(icon(on ? 'angles-right' : 'angles-left'));
    b.title = on ? '展开侧栏' : '收起侧栏';
  }
  function openDrawer(on) {
    $('app-shell').classList.toggle('drawer-open', on);
    $('drawer-backdrop').hidden = !on;
    document.body.classList.toggle('no-scroll', on);
  }
  function bindShell() {
    setCollapsed(getKey('lasting', 'gm_sidebar_collapsed') === '1');
    $('sidebar-collapse').addEventListener('click', function () {
      setCollapsed(!$('app-shell').classList.contains('collapsed'));
    });
    $('menu-button').appendChild(icon('bars'));
    $('menu-button').addEventListener('click', function () { openDrawer(true); });
    $('drawer-backdrop').addEventListener('click', function () { openDrawer(false); });
    $('nav-search-clear').appendChild(icon('xmark'));
    $('nav-search').addEventListener('input', function () { S.navSearch = this.value; renderNav(); });
    $('nav-search-clear').addEventListener('click', function () {
      S.navSearch = ''; $('nav-search').value = ''; renderNav(); $('nav-search').focus();
    });
    $('refresh-button').insertBefore(icon('arrows-rotate'), $('refresh-button').firstChild);
    $('refresh-button').addEventListener('click', function () { if (S.page) reopen(); });
    $('logout-button').insertBefore(icon('right-from-bracket'), $('logout-button').firstChild);
    document.addEventListener('keydown', onKeydown, true);
    var scrollSave = 0;
    window.addEventListener('scroll', function () {
      clearTimeout(scrollSave);
      scrollSave = setTimeout(function () { if (S.page) setKey('tab', 'gm_active_module_scroll', Math.round(scrollPos())); }, 200);
    }, { passive: true });
  }

  // ---------- pages ----------
  function stopTimers() {
    clearInterval(S.overviewTimer); S.overviewTimer = 0;
    clearTimeout(S.accountsTimer); S.accountsTimer = 0;
    clearInterval(S.tickTimer); S.tickTimer = 0;
  }
  function scrollPos() { return window.scrollY || document.documentElement.scrollTop || 0; }
  function reopen() { openPage(S.page.id, scrollPos()); }
  function content() { return $('content'); }
  function isCurrent(view) { return view === S.view; }

  function openPage(id, scroll) {
    var p = findPage(id);
    if (!p) return;
    var view = ++S.view;
    S.page = p;
    S.data = null;
    setKey('tab', 'gm_active_module', p.id);
    setKey('tab', 'gm_active_module_scroll', scroll || 0);
    stopTimers();
    if (p.id === 'self-recall' && S.groupId === '__global__') setSelection(undefined, '');
    $('crumb-section').textContent = p.section;
    $('crumb-title').textContent = pageTitle(p);
    $('tab-title').textContent = pageTitle(p);
    document.querySelectorAll('.nav-item').forEach(function (a) {
      a.classList.toggle('active', a.getAttribute('data-page') === p.id);
    });
    clear(content()).appendChild(h('div', { class: 'card loading-card' }, h('span', { class: 'spinner' }),
      h('span', { text: '正在读取配置' })));
    openDrawer(false);
    fetchPage(p).then(function (data) {
      if (!isCurrent(view)) return;
      S.data = data;
      applySelection(p, data);
      clear(content());
      drawPage(p, data, view);
      window.scrollTo(0, scroll || 0);
    }, function (err) {
      if (!isCurrent(view) || isStale(err) || err.status === 401) return;
      clear(content()).appendChild(h('div', { class: 'card error-card' },
        icon('triangle-exclamation', 'big'), h('h3', { text: '页面暂时无法加载' }), h('p', { text: err.message }),
        btn('重新加载', 'primary', function () { openPage(p.id, scroll); }, 'arrows-rotate')));
      toastError(err);
    });
  }

  function scopeQuery() { return { self_id: S.selfId, group_id: S.groupId }; }
  function fetchPage(p) {
    switch (p.kind) {
      case 'dashboard': return api('GET', '/api/admin/dashboard');
      case 'plugin_home': return api('GET', '/api/admin/plugin-home');
      case 'accounts': return api('GET', '/api/admin/accounts');
      case 'updater': return api('GET', '/api/admin/update');
      case 'logs': return api('GET', '/api/admin/logs');
    }
    if (p.id === 'group-authorizations') return api('GET', '/api/admin/group-authorizations' + query({ self_id: S.selfId }));
    var path = '/api/admin/modules/' + seg(p.id);
    if (isFeature(p)) path += query(scopeQuery());
    return api('GET', path);
  }
  function applySelection(p, data) {
    if (!data) return;
    if (isFeature(p) && data.feature_context) {
      setSelection(data.feature_context.selected_self_id, data.feature_context.selected_group_id);
    } else if (p.kind === 'plugin_home') {
      var acc = data.accounts || [];
      var keep = acc.filter(function (a) { return a.self_id === S.selfId; })[0];
      setSelection(keep ? keep.self_id : (acc[0] ? acc[0].self_id : ''));
    } else if (p.id === 'group-authorizations') {
      setSelection(data.selected_self_id);
      var rows = authRows(data);
      var has = rows.some(function (r) { return str(r.group_id) === S.groupId; });
      if (!has) setSelection(undefined, rows[0] ? str(rows[0].group_id) : S.groupId);
    }
  }
  function drawPage(p, data, view) {
    if (p.kind === 'dashboard') return drawOverview(p, data, view);
    if (p.kind === 'plugin_home') return drawPluginHome(p, data, view);
    if (p.kind === 'accounts') return drawAccounts(p, data, view);
    if (p.id === 'group-authorizations') return drawGroupSwitches(p, data, view);
    if (p.kind === 'task_history') return drawTaskRecords(p, data, view);
    if (p.kind === 'updater') return drawUpdater(p, data, view);
    if (p.kind === 'logs') return drawLogs(p, data, view);
    if (p.kind === 'variables') return drawVariables(p, data, view);
    if (p.kind === 'inactive_members') return drawInactive(p, data, view);
    if (p.kind === 'form') return drawFormPage(p, data, view);
    return drawTablePage(p, data, view);
  }

  // Page head: title, description, optional selectors and buttons.
  function pageHead(p, extra) {
    var head = h('div', { class: 'page-head' },
      h('div', { class: 'page-title' }, h('span', { class: 'page-icon' }, icon(PAGE_ICONS[p.id] || 'circle-info')),
        h('div', null, h('h2', { text: pageTitle(p) }), h('p', { class: 'muted', text: p.description }))));
    if (extra) head.appendChild(h('div', { class: 'page-actions' }, extra));
    return head;
  }
  function card(title, body, cls) {
    return h('section', { class: 'card' + (cls ? ' ' + cls : '') }, title ? h('h3', { class: 'card-title', text: title }) : null, body);
  }
  function emptyRow(cols, text) {
    return h('tr', { class: 'empty' }, h('td', { colspan: cols, text: text }));
  }

  // Feature page selectors (当前QQ, 当前群号).
  function featureSelectors(p, data) {
    var fc = (data && data.feature_context) || {};
    var accounts = fc.accounts || [];
    var groups = fc.groups || [];
    var bot = h('select', { class: 'select', 'aria-label': '当前QQ' });
    if (!accounts.length) { bot.appendChild(h('option', { value: '', text: '暂无账号' })); bot.disabled = true; }
    accounts.forEach(function (a) {
      bot.appendChild(h('option', { value: a.self_id, text: (a.nickname || '未命名') + '（' + a.self_id + '）',
        selected: a.self_id === S.selfId }));
    });
    var group = h('select', { class: 'select', 'aria-label': '当前群号' });
    if (p.id !== 'self-recall' && p.id !== 'points-store') {
      group.appendChild(h('option', { value: '__global__', text: '全局配置', selected: S.groupId === '__global__' }));
    }
    groups.forEach(function (g) {
      group.appendChild(h('option', { value: g.group_id, text: (g.group_name || '未命名群') + '（' + g.group_id + '）',
        selected: str(g.group_id) === S.groupId }));
    });
    bot.addEventListener('change', function () { setSelection(bot.value); reopen(); });
    group.addEventListener('change', function () { setSelection(undefined, group.value); reopen(); });
    return h('div', { class: 'selectors' },
      h('label', { class: 'selector' }, h('span', { text: '当前QQ' }), bot),
      h('label', { class: 'selector' }, h('span', { text: '当前群号' }), group));
  }

  // ---------- dialogs ----------
  var confirmState = null;   // {resolve, opener}
  var editorState = null;    // {onSave, opener}
  function setInert() {
    var confirmOpen = !$('confirm-dialog').hidden, editorOpen = !$('editor-dialog').hidden;
    var any = confirmOpen || editorOpen;
    $('app-shell').inert = any;
    $('login-screen').inert = any;
    $('editor-dialog').inert = confirmOpen;
    document.body.classList.toggle('dialog-open', any);
  }
  function confirmDialog(message, title) {
    if (confirmState) closeConfirm(false);
    var opener = document.activeElement;
    return new Promise(function (resolve) {
      confirmState = { resolve: resolve, opener: opener };
      $('confirm-title').textContent = title || '操作确认';
      $('confirm-message').textContent = message;
      $('confirm-dialog').hidden = false;
      setInert();
      $('confirm-yes').focus();
    });
  }
  function closeConfirm(answer) {
    if (!confirmState) return;
    var st = confirmState;
    confirmState = null;
    $('confirm-dialog').hidden = true;
    setInert();
    if (st.opener && st.opener.focus && document.contains(st.opener)) st.opener.focus();
    st.resolve(!!answer);
  }
  function openEditor(title, body, onSave, opts) {
    opts = opts || {};
    var opener = document.activeElement;
    editorState = { onSave: onSave, opener: opener };
    $('editor-title').textContent = title;
    var form = clear($('editor-form'));
    append(form, body);
    clear($('editor-extra'));
    if (opts.extra) append($('editor-extra'), opts.extra);
    var dlg = $('editor-dialog').querySelector('.dialog');
    dlg.classList.toggle('wide', !!opts.wide);
    $('editor-save').disabled = false;
    $('editor-dialog').hidden = false;
    setInert();
    var first = form.querySelector('input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])');
    (first || $('editor-save')).focus();
  }
  function closeEditor() {
    if ($('editor-dialog').hidden) return;
    var st = editorState;
    editorState = null;
    $('editor-dialog').hidden = true;
    clear($('editor-form'));
    setInert();
    if (st && st.opener && st.opener.focus && document.contains(st.opener)) st.opener.focus();
  }
  function focusables(root) {
    return Array.prototype.filter.call(
      root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'),
      function (el) { return !el.disabled && el.offsetParent !== null; });
  }
  function onKeydown(ev) {
    var top = !$('confirm-dialog').hidden ? $('confirm-dialog') : (!$('editor-dialog').hidden ? $('editor-dialog') : null);
    if (ev.key === 'Escape') {
      if (!$('confirm-dialog').hidden) { ev.preventDefault(); closeConfirm(false); return; }
      if (!$('editor-dialog').hidden) { ev.preventDefault(); closeEditor(); return; }
      if ($('app-shell').classList.contains('drawer-open')) { ev.preventDefault(); openDrawer(false); return; }
      closeMenus();
      return;
    }
    if (ev.key === 'Tab' && top) {
      var list = focusables(top.querySelector('.dialog'));
      if (!list.length) { ev.preventDefault(); return; }
      var first = list[0], last = list[list.length - 1];
      var inside = top.contains(document.activeElement);
      if (ev.shiftKey && (document.activeElement === first || !inside)) { ev.preventDefault(); last.focus(); }
      else if (!ev.shiftKey && (document.activeElement === last || !inside)) { ev.preventDefault(); first.focus(); }
    }
  }
  function bindDialogs() {
    $('confirm-yes').addEventListener('click', function () { closeConfirm(true); });
    $('confirm-no').addEventListener('click', function () { closeConfirm(false); });
    document.querySelectorAll('[data-close="confirm"]').forEach(function (el) {
      el.addEventListener('click', function () { closeConfirm(false); });
    });
    document.querySelectorAll('[data-close="editor"]').forEach(function (el) {
      el.addEventListener('click', function () { closeEditor(); });
    });
    $('editor-save').addEventListener('click', function () { if (editorState) editorState.onSave(); });
    $('editor-form').addEventListener('submit', function (ev) { ev.preventDefault(); });
    document.addEventListener('click', function (ev) {
      if (!ev.target.closest || !ev.target.closest('.menu-wrap')) closeMenus();
    });
  }
  function closeMenus() {
    document.querySelectorAll('.drop-menu').forEach(function (m) { m.hidden = true; });
  }

  // ---------- form controls ----------
  var NL = '【换行】';
  function fromNL(v) { return str(v).split(NL).join('\n'); }
  function optionList(options) {
    return (options || []).map(function (o) {
      var i = str(o).indexOf('|');
      return i >= 0 ? { value: o.slice(0, i), label: o.slice(i + 1) } : { value: o, label: o };
    });
  }
  function selectEl(choices, value, placeholder) {
    var s = h('select', { class: 'select' });
    s.appendChild(h('option', { value: '', text: placeholder || '请选择' }));
    choices.forEach(function (c) {
      s.appendChild(h('option', { value: c.value, text: c.label, selected: str(value) === str(c.value) }));
    });
    return s;
  }
  function switchEl(on, label) {
    var input = h('input', { type: 'checkbox', checked: !!on, role: 'switch' });
    var el = h('label', { class: 'switch' }, input, h('span', { class: 'slider' }), label ? h('span', { class: 'switch-label', text: label }) : null);
    return { el: el, input: input };
  }
  function isOn(v) { return v === true || v === 'true' || v === 1 || v === '1'; }

  // One control of a settings field; get() gives the value to send, or
  // undefined when the field is not sent.
  function fieldControl(p, f, settings) {
    var v = settings ? settings[f.key] : undefined;
    var type = f.type || 'text';
    var input, get, kind = 'text';
    if (f.secret) {
      if (p.id === 'join-email') {
        input = h('input', { type: 'password', class: 'input', autocomplete: 'new-password', value: '',
          placeholder: settings && settings.password_configured === true ? '已安全配置，留空不修改' : (f.placeholder || '请输入授权码') });
        get = function () { return input.value; };
      } else {
        input = h('input', { type: 'text', class: 'input', disabled: true, value: '通过环境变量配置' });
        get = function () { return undefined; };
      }
    } else if (type === 'switch') {
      var sw = switchEl(isOn(v));
      input = sw.input;
      kind = 'switch';
      get = function () { return input.checked; };
      return { key: f.key, field: f, el: sw.el, input: input, get: get, kind: kind };
    } else if (type === 'textarea') {
      input = h('textarea', { class: 'input', rows: 4, placeholder: f.placeholder || '' });
      input.value = str(v);
      get = function () { return fromNL(input.value); };
    } else if (type === 'select') {
      var choices = f.options && f.options.length ? optionList(f.options) :
        [{ value: 'enabled', label: '开启' }, { value: 'disabled', label: '关闭' }];
      input = selectEl(choices, v, f.placeholder);
      kind = 'choice';
      get = function () { return input.value; };
    } else if (type === 'number' || type === 'url' || type === 'color') {
      input = h('input', { type: type, class: 'input', placeholder: f.placeholder || '' });
      input.value = v === undefined || v === null ? '' : str(v);
      if (type === 'color') kind = 'choice';
      get = type === 'number' ? function () { return input.value.trim() === '' ? '' : Number(input.value); } :
        function () { return input.value; };
    } else if (type === 'tags') {
      input = h('input', { type: 'text', class: 'input', placeholder: f.placeholder || '' });
      input.value = Array.isArray(v) ? v.join(' ') : str(v);
      get = function () { return input.value.split(/[,，\s]+/).filter(function (x) { return x; }); };
    } else {
      input = h('input', { type: 'text', class: 'input', placeholder: f.placeholder || '' });
      input.value = str(v);
      get = function () { return fromNL(input.value); };
    }
    var el = h('label', { class: 'field' }, h('span', { class: 'field-label', text: f.label || f.key }), input);
    return { key: f.key, field: f, el: el, input: input, get: get, kind: kind };
  }
  function collect(controls) {
    var out = {};
    controls.forEach(function (c) {
      var v = c.get();
      if (v !== undefined) out[c.key] = v;
    });
    return out;
  }

  // Saves of a feature page run one after another, never overtaking.
  var saveChain = Promise.resolve();
  function queueSave(p, controls) {
    var body = collect(controls);
    var q = query(scopeQuery());
    saveChain = saveChain.then(function () {
      return api('PUT', '/api/admin/modules/' + seg(p.id) + '/settings' + q, body).then(function () {
        toast('保存成功', 'success');
      }, toastError);
    });
    return saveChain;
  }
  function bindAutoSave(p, controls, before) {
    controls.forEach(function (c) {
      if (c.input.disabled) return;
      // Switches, choices and colours fire on change; text fires its
      // change when it loses the focus with a new value.
      c.input.addEventListener('change', function () {
        if (before) before(c);
        queueSave(p, controls);
      });
    });
  }

  var JOIN_PAIRS = [['welcome_content', 'join_welcome'], ['private_content', 'join_private'], ['voice_content', 'join_voice'],
    ['leave_content', 'leave_tip'], ['kick_content', 'kick_tip'], ['admin_set_content', 'admin_set_tip'],
    ['admin_unset_content', 'admin_unset_tip'], ['join_email_content', 'join_email'], ['leave_email_content', 'leave_email']];

  // Lays the controls out, with the special layouts of some pages.
  function layoutForm(p, controls) {
    var byKey = {};
    controls.forEach(function (c) { byKey[c.key] = c; });
    var grid = h('div', { class: 'form-grid' });
    var used = {};
    function headed(content, sw) {
      used[content.key] = used[sw.key] = true;
      var box = h('div', { class: 'field paired' },
        h('div', { class: 'paired-head' }, h('span', { class: 'field-label', text: content.field.label || content.key }), sw.el),
        content.input);
      return box;
    }
    if (p.id === 'join-switches') {
      JOIN_PAIRS.forEach(function (pair) {
        if (byKey[pair[0]] && byKey[pair[1]]) grid.appendChild(headed(byKey[pair[0]], byKey[pair[1]]));
      });
    }
    if (p.id === 'review' && byKey.captcha_prompt && byKey.captcha_enabled) {
      grid.appendChild(headed(byKey.captcha_prompt, byKey.captcha_enabled));
    }
    if (p.id === 'card-management') {
      var row = h('div', { class: 'switch-row' });
      controls.forEach(function (c) {
        if (c.kind === 'switch') {
          used[c.key] = true;
          row.appendChild(h('div', { class: 'switch-item' }, h('span', { class: 'field-label', text: c.field.label || c.key }), c.el));
        }
      });
      if (row.childNodes.length) grid.appendChild(row);
    }
    controls.forEach(function (c) {
      if (used[c.key]) return;
      if (c.kind === 'switch') {
        grid.appendChild(h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: c.field.label || c.key }), c.el));
      } else {
        if (c.field.type === 'textarea') c.el.classList.add('wide');
        grid.appendChild(c.el);
      }
    });
    return grid;
  }
  function mediaPolicyRules(controls) {
    var byKey = {};
    controls.forEach(function (c) { byKey[c.key] = c; });
    return function (c) {
      if (!c.input.checked) return;
      if ((c.key === 'qr_recall' || c.key === 'qr_mute' || c.key === 'qr_kick') && byKey.qr_monitor) byKey.qr_monitor.input.checked = true;
      if (c.key === 'qr_kick' && byKey.qr_mute) byKey.qr_mute.input.checked = false;
      if (c.key === 'qr_mute' && byKey.qr_kick) byKey.qr_kick.input.checked = false;
    };
  }

  function settingsForm(p, fields, settings, opts) {
    opts = opts || {};
    var controls = fields.map(function (f) {
      var c = fieldControl(p, f, settings);
      if (opts.labelPrefix && c.el.querySelector('.field-label')) {
        c.el.querySelector('.field-label').textContent = opts.labelPrefix + (f.label || f.key);
      }
      return c;
    });
    var box = h('div', { class: 'settings-form' }, layoutForm(p, controls));
    if (isFeature(p)) {
      bindAutoSave(p, controls, p.id === 'media-policy' ? mediaPolicyRules(controls) : null);
    } else {
      var save = btn(opts.saveLabel || '保存配置', 'primary', function () {
        save.disabled = true;
        api('PUT', '/api/admin/modules/' + seg(p.id) + '/settings', collect(controls)).then(function () {
          toast('配置已保存', 'success');
          reopen();
        }, toastError).then(function () { save.disabled = false; });
      }, 'floppy-disk');
      box.appendChild(h('div', { class: 'form-actions' }, save));
    }
    return box;
  }

  function drawFormPage(p, data) {
    var root = content();
    root.appendChild(pageHead(p, isFeature(p) ? featureSelectors(p, data) : null));
    var fields = p.fields || [];
    if (!fields.length) {
      root.appendChild(card(null, h('p', { class: 'muted', text: '本功能由现有群聊指令直接操作，没有额外网页配置项。' })));
    } else {
      root.appendChild(card('功能设置', settingsForm(p, fields, (data && data.settings) || {})));
    }
  }
  // ---------- tables ----------
  var HEADINGS = {
    name: '名称', command: '命令', original_command: '原指令', custom_command: '新指令', prompt: '提示内容',
    permission: '权限', enabled: '启用', sort: '排序', group_id: '群号', group_name: '群名称', owner_qq: '群主QQ',
    deputy_owner_qq: '副群主QQ', question: '问题', match_type: '匹配类型', response: '内容', groups: '群号',
    pattern: '关键词', action: '处置方式', mute_seconds: '禁言秒数', qq: 'QQ账号', list_type: '名单类型', note: '备注',
    task_type: '任务类型', schedule: '执行时间', interval_seconds: '间隔秒数', content: '内容', display_id: 'ID',
    price: '金币价格', card_count: '卡密库存', description: '说明', inviter: '邀请人', invitee: '被邀请人',
    joined_at: '入群时间', status: '状态', host: '框架地址', port: '框架端口', token: '框架令牌',
    token_configured: '令牌已配置', current: '当前', last_error: '最后错误', self_id: 'QQ账号', nickname: '昵称',
    framework_status: '框架状态', online_duration_seconds: '在线时长', extra_info: '状态说明', silent: '静默模式'
  };
  function heading(key) { return HEADINGS[key] || key; }
  var PERMISSIONS = ['插件主人', '超管', '群主', '副群主', '普通成员'];
  function choicesFor(col, p) {
    switch (col) {
      case 'match_type': return [{ value: 'exact', label: '精确匹配' }, { value: 'regex', label: '正则匹配' }, { value: 'contains', label: '包含匹配' }];
      case 'list_type': return [{ value: 'black', label: '黑名单' }, { value: 'white', label: '白名单' }];
      case 'action':
        var noWarn = p.id === 'global-advertising' || (p.id === 'advertising' && S.groupId === '__global__');
        return [{ value: 'recall', label: '撤回' }].concat(noWarn ? [] : [{ value: 'warn', label: '警告' }],
          [{ value: 'mute', label: '禁言' }, { value: 'kick', label: '踢出' }]);
      case 'task_type': return [{ value: 'scheduled', label: '定时' }, { value: 'interval', label: '循环' }];
      case 'permission': return PERMISSIONS.map(function (x) { return { value: x, label: x }; });
    }
    return null;
  }
  function cellValue(col, v) {
    if (v === undefined || v === null || v === '') return '-';
    if (col === 'task_type') {
      if (v === 'interval') return '循环';
      if (v === 'scheduled' || v === 'mute_all' || v === 'unmute_all') return '定时';
    }
    if (col === 'list_type') return v === 'white' ? '白名单' : (v === 'black' ? '黑名单' : str(v));
    if (typeof v === 'boolean') return v ? badge('是', 'online') : '否';
    if (Array.isArray(v)) return v.length ? v.map(str).join('、') : '-';
    if (typeof v === 'object') return JSON.stringify(v);
    return str(v);
  }
  function rowValues(row) { return (row && row.values) || {}; }
  function tableColumns(p) {
    var cols = (p.columns || []).slice();
    if (p.id === 'menu-management') cols = cols.filter(function (c) { return c !== 'response'; });
    if (p.id === 'advertising' && S.groupId === '__global__') cols = cols.filter(function (c) { return c !== 'groups'; });
    return cols;
  }

  // A filterable, selectable table. rows: [{key, values, search?, attrs?,
  // cells(): [nodes], actions(): node}]. Rows are drawn a page at a time as
  // the table scrolls, so that thousands of rows draw and filter at once.
  var TABLE_PAGE = 200;
  function dataTable(opts) {
    var selected = {};
    var cols = opts.columns;
    var allBox = h('input', { type: 'checkbox', 'aria-label': '全选' });
    var thead = h('thead', null, h('tr', null, opts.batch ? h('th', { class: 'check' }, allBox) : null,
      cols.map(function (c) { return h('th', { text: c.label }); }), opts.actions ? h('th', { class: 'actions', text: '操作' }) : null));
    var tbody = h('tbody');
    var all = [], matches = [], shown = 0, drawn = [];
    var filterText = '';
    var batchBtn = null;
    function update() {
      var keys = Object.keys(selected).filter(function (k) { return selected[k]; });
      var n = 0;
      matches.forEach(function (r) { if (selected[r.key]) n++; });
      allBox.checked = matches.length > 0 && n === matches.length;
      allBox.indeterminate = n > 0 && n < matches.length;
      if (batchBtn) { setBtnLabel(batchBtn, '批量操作（' + keys.length + '）'); batchBtn.disabled = !keys.length; }
    }
    allBox.addEventListener('change', function () {
      matches.forEach(function (r) { selected[r.key] = allBox.checked; });
      drawn.forEach(function (d) { if (d.box) d.box.checked = allBox.checked; });
      update();
    });
    function makeRow(r) {
      var box = null;
      var tr = h('tr', r.attrs || null);
      if (opts.batch) {
        box = h('input', { type: 'checkbox', 'aria-label': '选择', checked: !!selected[r.key] });
        box.addEventListener('change', function () { selected[r.key] = box.checked; update(); });
        tr.appendChild(h('td', { class: 'check' }, box));
      }
      r.cells().forEach(function (c) { tr.appendChild(h('td', null, c)); });
      if (opts.actions) tr.appendChild(h('td', { class: 'actions' }, r.actions()));
      drawn.push({ key: r.key, tr: tr, box: box });
      return tr;
    }
    function more(upTo) {
      var end = Math.min(matches.length, Math.max(shown + TABLE_PAGE, upTo || 0));
      if (end <= shown) return;
      var frag = document.createDocumentFragment();
      for (var i = shown; i < end; i++) frag.appendChild(makeRow(matches[i]));
      shown = end;
      tbody.appendChild(frag);
    }
    function render(keep) {
      clear(tbody);
      drawn = [];
      shown = 0;
      if (!matches.length) {
        tbody.appendChild(emptyRow(cols.length + (opts.batch ? 1 : 0) + (opts.actions ? 1 : 0),
          all.length ? '没有匹配的记录' : (opts.empty || '暂无数据')));
      } else {
        more(keep);
      }
      update();
      if (opts.onRender) opts.onRender();
    }
    function refilter() {
      matches = filterText ? all.filter(function (r) { return r.hay.indexOf(filterText) >= 0; }) : all;
    }
    function draw(rows) {
      var keep = shown;
      all = rows.map(function (r) {
        r.hay = (r.search !== undefined ? r.search : JSON.stringify(r.values)).toLowerCase();
        return r;
      });
      var present = {};
      all.forEach(function (r) { present[r.key] = true; });
      Object.keys(selected).forEach(function (k) { if (!present[k]) delete selected[k]; });
      refilter();
      render(keep);
    }
    function filter(text) {
      filterText = str(text).trim().toLowerCase();
      refilter();
      render(0);
    }
    // Rows are grids of one shared template, so that their columns line up.
    var table = h('table', { class: 'table grid' }, thead, tbody);
    var template = (opts.batch ? '44px ' : '') + 'repeat(' + cols.length + ', minmax(120px, 1fr))' +
      (opts.actions ? ' ' + (opts.actionsWidth || 200) + 'px' : '');
    table.style.setProperty('--grid', template);
    table.style.minWidth = ((opts.batch ? 44 : 0) + cols.length * 120 + (opts.actions ? (opts.actionsWidth || 200) : 0)) + 'px';
    var wrap = h('div', { class: 'table-wrap' }, table);
    wrap.addEventListener('scroll', function () {
      if (shown < matches.length && wrap.scrollTop + wrap.clientHeight > wrap.scrollHeight - 600) {
        more();
        if (opts.onRender) opts.onRender();
      }
    }, { passive: true });
    return {
      el: wrap, draw: draw, filter: filter,
      rows: function () { return drawn; },
      selected: function () { return Object.keys(selected).filter(function (k) { return selected[k]; }); },
      bindBatch: function (b) { batchBtn = b; update(); }
    };
  }

  // Toolbar: filter, count, batch menu.
  function toolbar(placeholder, countText, table, actions) {
    var filter = h('input', { type: 'search', class: 'input filter', placeholder: placeholder, 'aria-label': placeholder });
    filter.addEventListener('input', function () { table.filter(filter.value); });
    var count = h('span', { class: 'count', text: countText });
    var bar = h('div', { class: 'toolbar' }, h('div', { class: 'search-box' }, icon('magnifying-glass'), filter), count);
    if (actions && actions.length) {
      var menu = h('div', { class: 'drop-menu', role: 'menu' });
      menu.hidden = true;
      actions.forEach(function (a) {
        menu.appendChild(h('button', { type: 'button', class: 'menu-item' + (a.danger ? ' danger' : ''), role: 'menuitem', text: a.label,
          onclick: function () { menu.hidden = true; a.run(table.selected()); } }));
      });
      var b = btn('批量操作（0）', 'ghost', function (ev) { ev.stopPropagation(); menu.hidden = !menu.hidden; }, 'layer-group');
      bar.appendChild(h('div', { class: 'menu-wrap' }, b, menu));
      table.bindBatch(b);
    }
    return { el: bar, filter: filter, count: count };
  }

  // Runs one request per key, one after another; reports the counts.
  function runBatch(name, keys, fn) {
    var ok = 0, bad = 0;
    var chain = Promise.resolve();
    keys.forEach(function (k) {
      chain = chain.then(function () { return fn(k); }).then(function () { ok++; }, function () { bad++; });
    });
    return chain.then(function () {
      toast('批量' + name + '完成：成功 ' + ok + '，失败 ' + bad, bad ? 'info' : 'success');
      return { ok: ok, bad: bad };
    });
  }

  function itemPath(p, id) {
    var path = '/api/admin/modules/' + seg(p.id) + '/items' + (id ? '/' + seg(id) : '');
    return isFeature(p) ? path + query(scopeQuery()) : path;
  }

  function editorColumns(p) {
    if (p.id === 'services') return ['name', 'host', 'port', 'token', 'note'];
    if (isFeature(p)) {
      var fixed = { lists: ['qq', 'list_type', 'note'], qa: ['question', 'match_type', 'response'],
        scheduled: ['task_type', 'schedule', 'content'], advertising: ['pattern', 'action'],
        'points-store': ['name', 'description', 'price'] };
      var cols = fixed[p.id] || (p.columns || []);
      return cols.filter(function (c) { return ['enabled', 'groups', 'group_id', 'scope'].indexOf(c) < 0; });
    }
    return (p.columns || []).slice();
  }
  var NUMBER_COLS = ['port', 'sort', 'mute_seconds', 'interval_seconds', 'price', 'probability', 'days', 'amount', 'cost', 'balance'];
  var TEXTAREA_COLS = ['content', 'response', 'prompt', 'headers', 'body', 'permissions', 'modules', 'last_error', 'description'];
  function scheduleValue(v, values) {
    var s = str(v).trim();
    var m = /^(\d{1,2})\s*[:：]\s*(\d{1,2})/.exec(s) || /(\d{1,2})\s*时\s*(\d{1,2})\s*分/.exec(s);
    if (m) return pad2(Number(m[1]) % 24) + ':' + pad2(Number(m[2]) % 60);
    if (values.task_type === 'interval') {
      var minutes = Number(s);
      if (!s && values.interval_seconds) minutes = Number(values.interval_seconds) / 60;
      if (isFinite(minutes) && minutes > 0 && minutes < 1440) return pad2(Math.floor(minutes / 60)) + ':' + pad2(Math.floor(minutes % 60));
    }
    return '';
  }
  function columnControl(p, col, values, isNew) {
    var v = values[col];
    var input, get;
    var choices = choicesFor(col, p);
    var required = (p.id === 'qa' && ['question', 'match_type', 'response'].indexOf(col) >= 0) ||
      (p.id === 'lists' && (col === 'qq' || col === 'list_type'));
    if (choices) {
      input = selectEl(choices, v);
      get = function () { return input.value; };
    } else if (col === 'enabled' || col === 'current' || col === 'silent') {
      var sw = switchEl(isOn(v));
      input = sw.input;
      get = function () { return input.checked; };
      return { key: col, input: input, get: get, el: h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: heading(col) }), sw.el) };
    } else if (col === 'schedule') {
      input = h('input', { type: 'time', class: 'input', value: scheduleValue(v, values) });
      get = function () { return input.value; };
    } else if (col === 'token') {
      input = h('input', { type: 'password', class: 'input', autocomplete: 'new-password', value: '',
        placeholder: isNew ? '请输入框架令牌' : '留空则保持现有令牌' });
      get = function () { return input.value; };
    } else if (NUMBER_COLS.indexOf(col) >= 0) {
      input = h('input', { type: 'number', class: 'input' });
      if (col === 'port') { input.min = 1; input.max = 65535; }
      input.value = v === undefined || v === null ? (col === 'port' && isNew && p.id === 'services' ? '3001' : '') : str(v);
      get = function () { return input.value.trim() === '' ? '' : Number(input.value); };
    } else if (TEXTAREA_COLS.indexOf(col) >= 0) {
      input = h('textarea', { class: 'input', rows: col === 'response' && p.id === 'menu-management' ? 14 : 4 });
      input.value = str(v);
      get = function () { return fromNL(input.value); };
    } else {
      input = h('input', { type: col.indexOf('url') >= 0 ? 'url' : 'text', class: 'input' });
      input.value = Array.isArray(v) ? v.join(' ') : str(v);
      if (col === 'qq') { input.inputMode = 'numeric'; input.pattern = '\\d*'; input.placeholder = '请输入纯数字 QQ 号';
        input.addEventListener('input', function () { input.value = input.value.replace(/\D+/g, ''); }); }
      if (col === 'host' && p.id === 'services') input.placeholder = 'frame.example.com 或 127.0.0.1';
      get = function () { return fromNL(input.value); };
    }
    if (p.id === 'qa' && col === 'question') input.placeholder = '输入要匹配的消息';
    if (p.id === 'qa' && col === 'response') input.placeholder = '输入机器人回复内容';
    if (required) input.required = true;
    return { key: col, input: input, get: get, required: required,
      el: h('label', { class: 'field' + (input.tagName === 'TEXTAREA' ? ' wide' : '') }, h('span', { class: 'field-label', text: heading(col) + (required ? ' *' : '') }), input) };
  }

  function openRowEditor(p, row, columnsIncludeEnabled) {
    var isNew = !row;
    var values = isNew ? {} : rowValues(row);
    var cols = editorColumns(p);
    var controls = cols.map(function (c) { return columnControl(p, c, values, isNew); });
    var title = (isNew ? '新增' : '编辑') + pageTitle(p);
    var body, extra = null, wide = false;
    if (p.id === 'menu-management') {
      wide = true;
      var byKey = {};
      controls.forEach(function (c) { byKey[c.key] = c; });
      var left = h('div', { class: 'menu-left' });
      ['name', 'command', 'permission', 'enabled', 'sort'].forEach(function (k) { if (byKey[k]) left.appendChild(byKey[k].el); });
      controls.forEach(function (c) { if (['name', 'command', 'permission', 'enabled', 'sort', 'response'].indexOf(c.key) < 0) left.appendChild(c.el); });
      var preview = h('pre', { class: 'pre preview', text: str(values.runtime_response !== undefined ? values.runtime_response : values.response) });
      var right = h('div', { class: 'menu-right' }, byKey.response ? byKey.response.el : null,
        h('div', { class: 'preview-head' }, h('strong', { text: '群内实际菜单' }), h('small', { class: 'muted', text: '自动同步指令改名、前缀与停用状态' })),
        preview);
      body = h('div', { class: 'menu-editor' }, left, right);
      if (!isNew) {
        extra = btn('恢复默认', 'ghost', function () {
          api('GET', '/api/admin/modules/menu-management/items/' + seg(row.id) + '/default').then(function (d) {
            d = d || {};
            controls.forEach(function (c) {
              if (!(c.key in d)) return;
              if (c.input.type === 'checkbox') c.input.checked = isOn(d[c.key]);
              else c.input.value = Array.isArray(d[c.key]) ? d[c.key].join(' ') : str(d[c.key]);
            });
            preview.textContent = str(d.response);
            toast('已载入默认设置，点击保存后生效', 'info');
          }, toastError);
        }, 'rotate');
      }
    } else {
      body = h('div', { class: 'form-grid' }, controls.map(function (c) { return c.el; }));
    }
    openEditor(title, body, function () {
      var out = {};
      for (var i = 0; i < controls.length; i++) {
        var c = controls[i];
        if (c.required && !str(c.input.value).trim()) { toast('请填写' + heading(c.key), 'info'); c.input.focus(); return; }
        out[c.key] = c.get();
      }
      if (isFeature(p) && isNew && columnsIncludeEnabled) out.enabled = true;
      var message = '记录已保存';
      if (p.id === 'services') {
        var host = str(out.host).trim();
        if (!host || host.indexOf('://') >= 0 || host.indexOf('/') >= 0 || host.indexOf('@') >= 0) {
          toast('框架地址只填写域名或 IP，不要填写协议、端口或路径', 'info'); return;
        }
        out.host = host;
        var port = out.port;
        if (typeof port !== 'number' || !isFinite(port) || Math.floor(port) !== port || port < 1 || port > 65535) {
          toast('框架端口必须在 1-65535 之间', 'info'); return;
        }
        if (isNew && !str(out.token)) { toast('首次新增服务必须填写框架令牌', 'info'); return; }
        if (!isNew && values.current === true &&
            (host !== str(values.host) || port !== Number(values.port) || str(out.token))) {
          message = '当前节点已保存，正在自动重连';
        }
      }
      $('editor-save').disabled = true;
      api(isNew ? 'POST' : 'PUT', itemPath(p, isNew ? '' : row.id), out).then(function () {
        closeEditor();
        toast(message, 'success');
        reopen();
      }, function (err) {
        $('editor-save').disabled = false;
        toastError(err);
      });
    }, { wide: wide, extra: extra });
  }

  function deleteRow(p, row) {
    confirmDialog('确定删除这条记录？').then(function (yes) {
      if (!yes) return;
      api('DELETE', itemPath(p, row.id)).then(function () { toast('已删除', 'success'); reopen(); }, toastError);
    });
  }

  function servicesGuide(p, items) {
    var any = items.length > 0;
    var token = items.some(function (r) { return rowValues(r).token_configured === true; });
    var current = items.filter(function (r) { return rowValues(r).current === true; })[0];
    var connected = current && rowValues(current).status === '正常';
    var steps = [
      { title: '填写服务地址', done: any, text: any ? '已添加 ' + items.length + ' 个框架服务' : '添加Velmora NT 框架的地址与端口' },
      { title: '配置框架令牌', done: token, text: token ? '已配置访问令牌' : '建议启用令牌，避免公网接口被直接访问' },
      { title: '建立 SDK 连接', done: !!connected, text: connected ? '当前服务连接正常' : (current ? '正在等待框架响应' : '选择服务并点击“连接”') }
    ];
    var active = -1;
    steps.forEach(function (s, i) { if (!s.done && active < 0) active = i; });
    var list = h('ol', { class: 'guide-steps' });
    steps.forEach(function (s, i) {
      var state = s.done ? 'done' : (i === active ? 'active' : 'pending');
      list.appendChild(h('li', { class: 'guide-step ' + state },
        h('span', { class: 'step-mark' }, s.done ? icon('check') : String(i + 1)),
        h('div', null, h('strong', { text: s.title }), h('p', { class: 'muted', text: s.text }))));
    });
    var action = any ? btn('刷新连接状态', 'ghost', function () { reopen(); }, 'arrows-rotate') :
      btn('新增服务', 'primary', function () { openRowEditor(p, null, false); }, 'plus');
    return h('section', { class: 'card guide-card' },
      h('div', { class: 'guide-head' }, h('h3', { class: 'card-title', text: '连接Velmora NT' }), action), list);
  }

  function drawTablePage(p, data) {
    var root = content();
    var items = (data && data.items) || [];
    var hasEnabled = (p.columns || []).indexOf('enabled') >= 0;
    var head = [];
    if (isFeature(p)) head.push(featureSelectors(p, data));
    if (p.id !== 'invites') head.push(btn('新增', 'primary', function () { openRowEditor(p, null, hasEnabled); }, 'plus'));
    root.appendChild(pageHead(p, head));
    if (p.id === 'services') root.appendChild(servicesGuide(p, items));
    var fields = p.fields || [];
    if (fields.length && !(p.id === 'advertising' && S.groupId === '__global__')) {
      var global = p.id === 'qa' && S.groupId === '__global__';
      root.appendChild(card('联动配置', settingsForm(p, fields, (data && data.settings) || {},
        { saveLabel: '保存联动配置', labelPrefix: global ? '全局默认' : '' })));
    }
    if (p.id === 'qa') {
      root.appendChild(h('div', { class: 'notice' }, icon('circle-info'),
        h('p', { text: '匹配顺序：精确匹配优先，其次正则匹配，最后包含匹配；当前群的规则优先，关键词更长的规则优先。' +
          (S.groupId === '__global__' ? '全局规则对所有群生效，群内单独配置的规则优先于全局规则。' : '未命中本群规则时，全局规则仍然生效。') +
          '冷却时间内不会重复回复。' })));
    }
    var cols = tableColumns(p);
    var byId = {};
    items.forEach(function (r) { byId[r.id] = r; });
    var table = dataTable({
      columns: cols.map(function (c) { return { key: c, label: heading(c) }; }),
      batch: true, actions: true, actionsWidth: p.id === 'services' ? 230 : 160
    });
    var actions = [];
    if (hasEnabled && p.id !== 'services') {
      [['启用所选', '启用', true], ['停用所选', '停用', false]].forEach(function (a) {
        actions.push({ label: a[0], run: function (keys) {
          if (!keys.length) return;
          confirmDialog('确定批量' + a[1] + '选中的 ' + keys.length + ' 条记录？').then(function (yes) {
            if (!yes) return;
            runBatch(a[1], keys, function (id) {
              var vals = {};
              var src = rowValues(byId[id]);
              Object.keys(src).forEach(function (c) { if (c !== 'runtime_response') vals[c] = src[c]; });
              vals.enabled = a[2];
              return api('PUT', itemPath(p, id), vals);
            }).then(reopen);
          });
        } });
      });
    }
    actions.push({ label: '删除所选', danger: true, run: function (keys) {
      if (!keys.length) return;
      var msg = p.id === 'services' ? '确定批量删除选中的 ' + keys.length + ' 个服务配置？' : '确定批量删除选中的 ' + keys.length + ' 条记录？';
      confirmDialog(msg).then(function (yes) {
        if (!yes) return;
        runBatch('删除', keys, function (id) { return api('DELETE', itemPath(p, id)); }).then(reopen);
      });
    } });
    var bar = toolbar('搜索当前列表', '共 ' + items.length + ' 条', table, actions);
    root.appendChild(h('section', { class: 'card table-card' }, bar.el, table.el));
    table.draw(items.map(function (r) {
      var v = rowValues(r);
      return {
        key: r.id, values: v,
        cells: function () { return cols.map(function (c) { return cellValue(c, v[c]); }); },
        actions: function () {
          var box = h('div', { class: 'row-actions' });
          if (p.id !== 'invites') box.appendChild(btn('编辑', 'ghost small', function () { openRowEditor(p, r, hasEnabled); }));
          if (p.id === 'services') {
            var live = v.current === true && v.status === '正常';
            box.appendChild(live ? btn('暂停', 'ghost small', function () {
              api('POST', '/api/admin/services/pause').then(function () { toast('框架连接已暂停', 'success'); reopen(); }, toastError);
            }) : btn('连接', 'ghost small', function () {
              api('POST', '/api/admin/services/' + seg(r.id) + '/connect').then(function () {
                toast('已切换节点，正在重连 WebSocket', 'success'); reopen();
              }, toastError);
            }));
          }
          box.appendChild(btn('删除', 'danger small', function () { deleteRow(p, r); }));
          return box;
        }
      };
    }));
  }

  // ---------- inactive members ----------
  function roleName(v) {
    v = str(v);
    if (v === '0' || v === 'member') return '成员';
    if (v === '1' || v === 'admin' || v === 'administrator') return '管理员';
    if (v === '2' || v === 'owner') return '群主';
    return v;
  }
  function drawInactive(p, data) {
    var root = content();
    var settings = (data && data.settings) || {};
    root.appendChild(pageHead(p, featureSelectors(p, data)));
    var global = S.groupId === '__global__';
    var noteField = (p.fields || []).filter(function (f) { return f.key === 'notification'; })[0] ||
      { key: 'notification', label: '通知内容', type: 'textarea' };
    var note = fieldControl(p, noteField, settings);
    var others = (p.fields || []).filter(function (f) { return f.key !== 'notification'; }).map(function (f) { return fieldControl(p, f, settings); });
    var controls = [note].concat(others);
    bindAutoSave(p, controls);
    root.appendChild(card('通知设置', h('div', { class: 'form-grid' }, controls.map(function (c) {
      return c.kind === 'switch' ? h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: c.field.label || c.key }), c.el) : c.el;
    }))));
    if (global) {
      root.appendChild(h('div', { class: 'notice' }, icon('circle-info'),
        h('p', { text: '全局配置只设置默认通知内容；查询、通知与清理未发言成员需要选择具体群号。' })));
    }
    var disabled = global || !S.selfId || !S.groupId;
    var result = h('section', { class: 'card result-card' });
    result.hidden = true;
    function numInput(value, min, max, label) {
      return h('label', { class: 'field small' }, h('span', { class: 'field-label', text: label }),
        h('input', { type: 'number', class: 'input', min: min, max: max, value: value }));
    }
    var dflt = function (k, d) { var n = Number(settings[k]); return isFinite(n) && n > 0 ? n : d; };
    function run(action, days, limit, button, confirmed) {
      if (action === 'query' && (!(days >= 1 && days <= 3650) || Math.floor(days) !== days)) { toast('未发言天数范围为 1 到 3650', 'info'); return; }
      if (action !== 'abnormal' && (!(limit >= 1 && limit <= 50) || Math.floor(limit) !== limit)) { toast('成员人数范围为 1 到 50', 'info'); return; }
      var body = { action: action, confirmed: !!confirmed };
      if (action === 'query') body.days = days;
      if (action !== 'abnormal') body.limit = limit;
      button.disabled = true;
      var bot = S.selfId, group = S.groupId;
      api('POST', '/api/admin/modules/inactive-members/execute' + query({ self_id: bot, group_id: group }), body).then(function (res) {
        res = res || {};
        if (action === 'cleanup' && res.requires_confirmation === true && !confirmed) {
          var members = (res.items || []).map(function (m) { return str(m.qq); }).filter(function (x) { return x; });
          showResult(action, res);
          return confirmDialog(str(res.message) + (members.length ? '\n' + members.join('、') : ''), '确认清理未发言成员').then(function (yes) {
            button.disabled = false;
            if (yes) run(action, days, limit, button, true);
          });
        }
        showResult(action, res);
        toast(res.message || '操作完成', 'success');
      }, toastError).then(function () { button.disabled = false; });
    }
    function showResult(action, res) {
      clear(result);
      result.hidden = false;
      result.appendChild(h('h3', { class: 'card-title', text: '执行结果' }));
      result.appendChild(h('p', { text: str(res.message) }));
      var members = res.items || [];
      var abnormal = action === 'abnormal';
      var cols = abnormal ? ['QQ账号', '昵称', '身份', '异常原因'] : ['QQ账号', '昵称', '身份', '最后发言', '连续未发言'];
      var tbody = h('tbody');
      members.forEach(function (m) {
        var cells = [str(m.qq), str(m.nickname), roleName(m.role)];
        if (abnormal) cells.push(str(m.reason));
        else {
          cells.push(m.last_speak_at ? str(m.last_speak_at) : '从未发言');
          cells.push(m.inactive_days !== undefined ? str(m.inactive_days) + '天' : '-');
        }
        tbody.appendChild(h('tr', null, cells.map(function (c) { return h('td', { text: c }); })));
      });
      if (!members.length) tbody.appendChild(emptyRow(cols.length, '暂无数据'));
      result.appendChild(h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
        h('thead', null, h('tr', null, cols.map(function (c) { return h('th', { text: c }); }))), tbody)));
    }
    function actionCard(title, command, inputs, label, action) {
      var b = btn(label, 'primary', function () {
        var days = inputs.days ? Number(inputs.days.querySelector('input').value) : 0;
        var limit = inputs.limit ? Number(inputs.limit.querySelector('input').value) : 0;
        run(action, days, limit, b, false);
      });
      b.disabled = disabled;
      return h('div', { class: 'action-card' }, h('h4', { text: title }), h('code', { class: 'command', text: command }),
        h('div', { class: 'action-inputs' }, inputs.days, inputs.limit), b);
    }
    var grid = h('div', { class: 'action-grid' },
      actionCard('查询未发言成员', '查未发言+天数 人数', { days: numInput(dflt('inactive_days', 30), 1, 3650, '未发言天数'), limit: numInput(dflt('query_limit', 10), 1, 50, '人数') }, '查询', 'query'),
      actionCard('通知未发言成员', '通知未发言+人数', { limit: numInput(dflt('query_limit', 10), 1, 50, '人数') }, '发送通知', 'notify'),
      actionCard('清理未发言成员', '清理未发言+人数', { limit: numInput(dflt('cleanup_limit', 10), 1, 50, '人数') }, '预览并清理', 'cleanup'),
      actionCard('查询异常群成员', '查异常群成员', {}, '查询', 'abnormal'));
    root.appendChild(card('成员操作', grid));
    root.appendChild(result);
  }

  // ---------- variables ----------
  var TIME_VARS = ['当前日期时间', '当前日期', '当前时间', '当前小时', '当前星期', '操作时间', '有效分钟数'];
  var MEMBER_VARS = ['触发用户QQ', '艾特触发用户', '目标QQ', '艾特目标', '目标昵称', '触发用户昵称', '触发用户群名片', '触发用户头像',
    '操作人QQ', '艾特操作人', '操作人昵称', '机器人QQ', '群主列表', '副群主列表', '后管列表', '白名单列表'];
  var REWARD_VARS = ['发放馒头数量', '馒头余额', '有效邀请人数', '签到获得金币', '当前金币', '签到获得馒头', '签到馒头余额', '馒头发放说明'];
  function variableCategory(code) {
    code = str(code);
    if (code.charAt(0) === '[') return '任务动作';
    var bare = code.replace(/[{}\[\]]/g, '');
    if (TIME_VARS.indexOf(bare) >= 0) return '时间日期';
    if (bare.indexOf('群') >= 0 || bare === '当前群人数') return '群聊信息';
    if (MEMBER_VARS.indexOf(bare) >= 0) return '成员信息';
    if (REWARD_VARS.indexOf(bare) >= 0) return '奖励资产';
    return '指令状态';
  }
  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      var ta = h('textarea', { class: 'clip' });
      ta.value = text;
      document.body.appendChild(ta);
      ta.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
      document.body.removeChild(ta);
      if (ok) resolve(); else reject(new ApiError('复制失败', 0));
    });
  }
  function drawVariables(p, data) {
    var root = content();
    var rows = ((data && data.items) || []).map(function (r) {
      var v = rowValues(r);
      var title = str(v.description).split('（作为图片发送）').join('').split('单独作为任务内容时，').join('').trim() || '未命名变量';
      return { code: str(v.name), title: title, usage: str(v.usage), category: variableCategory(v.name) };
    });
    var usages = {};
    rows.forEach(function (r) { if (r.usage) usages[r.usage] = true; });
    root.appendChild(pageHead(p));
    var state = { cat: '全部', text: '', showCode: false };
    var search = h('input', { type: 'search', class: 'input filter', placeholder: '搜索变量、说明或用途', 'aria-label': '搜索变量' });
    var codeSwitch = btn('显示变量代码', 'ghost', function () {
      state.showCode = !state.showCode;
      setBtnLabel(codeSwitch, state.showCode ? '隐藏变量代码' : '显示变量代码');
      draw();
    }, 'code');
    var count = h('span', { class: 'count' });
    var tabs = h('div', { class: 'tabs-row', role: 'tablist' });
    var line = h('p', { class: 'muted filter-line' });
    var grid = h('div', { class: 'var-grid' });
    var cats = ['全部'];
    rows.forEach(function (r) { if (cats.indexOf(r.category) < 0) cats.push(r.category); });
    function drawTabs() {
      clear(tabs);
      cats.forEach(function (c) {
        var n = c === '全部' ? rows.length : rows.filter(function (r) { return r.category === c; }).length;
        tabs.appendChild(h('button', { type: 'button', role: 'tab', class: 'tab-btn' + (state.cat === c ? ' active' : ''),
          'aria-selected': state.cat === c ? 'true' : 'false', text: c + ' ' + n,
          onclick: function () { state.cat = c; drawTabs(); draw(); } }));
      });
    }
    function draw() {
      clear(grid);
      var t = state.text.trim().toLowerCase();
      var shown = rows.filter(function (r) {
        if (state.cat !== '全部' && r.category !== state.cat) return false;
        if (!t) return true;
        return (r.code + '\n' + r.title + '\n' + r.usage + '\n' + r.category).toLowerCase().indexOf(t) >= 0;
      });
      count.textContent = '显示 ' + shown.length + ' 个';
      line.textContent = '分类：' + state.cat + (t ? '，搜索：' + state.text.trim() : '');
      shown.forEach(function (r) {
        var task = r.code.charAt(0) === '[';
        grid.appendChild(h('div', { class: 'var-card' },
          h('div', { class: 'var-head' }, h('strong', { text: r.title }), badge(r.category, 'info')),
          h('p', { class: 'muted small', text: task ? '任务内容：复制后作为任务的全部内容使用' : '变量代码：可插入到回复或提示文本中' }),
          state.showCode ? h('code', { class: 'var-code', text: r.code }) : null,
          h('p', { class: 'small', text: r.usage ? '用于：' + r.usage : '未标注使用位置' }),
          btn(task ? '复制任务内容' : '复制变量代码', 'ghost small', function () {
            copyText(r.code).then(function () { toast(r.title + '已复制', 'success'); }, toastError);
          }, 'copy')));
      });
      if (!shown.length) grid.appendChild(h('p', { class: 'muted empty-text', text: '没有找到匹配的变量' }));
    }
    search.addEventListener('input', function () { state.text = search.value; draw(); });
    root.appendChild(h('section', { class: 'card' },
      h('div', { class: 'summary' }, h('div', { class: 'figure' }, h('strong', { text: String(rows.length) }), h('span', { text: '个变量' })),
        h('div', { class: 'figure' }, h('strong', { text: String(Object.keys(usages).length) }), h('span', { text: '种使用位置' }))),
      h('div', { class: 'toolbar' }, h('div', { class: 'search-box' }, icon('magnifying-glass'), search), codeSwitch, count),
      tabs, line, grid));
    drawTabs();
    draw();
  }

  // ---------- overview ----------
  function todayText() {
    var d = new Date();
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  }
  function pct(v) { return Math.max(0, Math.min(100, num(v))); }
  function ring(color) {
    var svg = document.createElementNS(SVGNS, 'svg');
    svg.setAttribute('viewBox', '0 0 120 120');
    svg.setAttribute('class', 'ring');
    var bg = document.createElementNS(SVGNS, 'circle');
    var fg = document.createElementNS(SVGNS, 'circle');
    [bg, fg].forEach(function (c) {
      c.setAttribute('cx', '60'); c.setAttribute('cy', '60'); c.setAttribute('r', '50');
      c.setAttribute('fill', 'none'); c.setAttribute('stroke-width', '10');
      svg.appendChild(c);
    });
    bg.setAttribute('stroke', 'rgba(130,160,210,0.14)');
    fg.setAttribute('stroke', color);
    fg.setAttribute('stroke-linecap', 'round');
    fg.setAttribute('transform', 'rotate(-90 60 60)');
    var len = 2 * Math.PI * 50;
    fg.setAttribute('stroke-dasharray', String(len));
    return { el: svg, set: function (v) { fg.setAttribute('stroke-dashoffset', String(len * (1 - pct(v) / 100))); } };
  }
  function heatMap(title, activity, key) {
    var year = new Date().getFullYear();
    var counts = {}, max = 0, sum = 0;
    activity.forEach(function (a) {
      var n = num(a[key]);
      sum += n;
      counts[str(a.date)] = n;
      if (n > max) max = n;
    });
    var start = new Date(year, 0, 1);
    var first = new Date(start); first.setDate(1 - start.getDay());
    var grid = h('div', { class: 'heat-grid' });
    var months = h('div', { class: 'heat-months' });
    for (var w = 0; w < 54; w++) {
      var col = h('div', { class: 'heat-col' });
      var label = '';
      for (var d = 0; d < 7; d++) {
        var day = new Date(first); day.setDate(first.getDate() + w * 7 + d);
        if (day.getFullYear() !== year) { col.appendChild(h('span', { class: 'heat-cell blank' })); continue; }
        if (day.getDate() === 1) label = (day.getMonth() + 1) + '月';
        var text = day.getFullYear() + '-' + pad2(day.getMonth() + 1) + '-' + pad2(day.getDate());
        var n = counts[text] || 0;
        var level = n > 0 && max > 0 ? Math.min(4, Math.max(1, Math.ceil(n / max * 4))) : 0;
        col.appendChild(h('span', { class: 'heat-cell l' + level, title: text + '：' + n + ' 条' }));
      }
      months.appendChild(h('span', { class: 'heat-month', text: label }));
      grid.appendChild(col);
    }
    var days = h('div', { class: 'heat-days' }, ['', '日', '一', '', '三', '', '五', ''].map(function (t) { return h('span', { text: t }); }));
    var legend = h('div', { class: 'heat-legend' }, h('span', { text: '少' }),
      [0, 1, 2, 3, 4].map(function (l) { return h('span', { class: 'heat-cell l' + l }); }), h('span', { text: '多' }));
    return h('div', { class: 'heat' }, h('div', { class: 'heat-head' }, h('strong', { text: title }), h('span', { class: 'muted', text: sum + ' 条' })),
      h('div', { class: 'heat-body' }, days, h('div', { class: 'heat-scroll' }, months, grid)), legend);
  }
  function trafficChart() {
    var svg = document.createElementNS(SVGNS, 'svg');
    svg.setAttribute('viewBox', '0 0 300 120');
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('class', 'chart');
    function draw() {
      while (svg.firstChild) svg.removeChild(svg.firstChild);
      [0, 25, 50, 75, 100].forEach(function (g) {
        var l = document.createElementNS(SVGNS, 'line');
        var y = 115 - g * 1.1;
        l.setAttribute('x1', '0'); l.setAttribute('x2', '300'); l.setAttribute('y1', y); l.setAttribute('y2', y);
        l.setAttribute('class', 'grid-line');
        svg.appendChild(l);
      });
      var max = 32768;
      S.traffic.forEach(function (t) { max = Math.max(max, t.up, t.down); });
      [['up', 'line-up'], ['down', 'line-down']].forEach(function (k) {
        var pts = S.traffic.map(function (t, i) {
          var x = S.traffic.length > 1 ? i * 300 / 29 : 0;
          return x.toFixed(1) + ',' + (115 - t[k[0]] / max * 110).toFixed(1);
        });
        var pl = document.createElementNS(SVGNS, 'polyline');
        pl.setAttribute('points', pts.join(' '));
        pl.setAttribute('class', k[1]);
        svg.appendChild(pl);
      });
    }
    draw();
    return { el: svg, draw: draw };
  }
  function circuitText(s) {
    return { open: '已熔断', half_open: '恢复探测' }[s] || '正常';
  }
  function overviewValues(d) {
    var ov = d.overview || {}, rt = ov.runtime || {}, st = ov.stability || {}, tr = ov.traffic || {};
    var act = Array.isArray(ov.activity) ? ov.activity : [];
    var today = act.filter(function (a) { return a.date === todayText(); })[0];
    var connected = d.sdk_connected === true;
    var circuit = str(st.circuit_state);
    var warnCircuit = circuit === 'open' || circuit === 'half_open';
    var notes = [];
    if (warnCircuit) {
      notes.push('SDK 请求已暂停：连续失败 ' + num(st.circuit_failures) + ' 次' + (st.circuit_retry_at ? ' · ' + fmtDateTime(st.circuit_retry_at) + ' 自动探测恢复' : ''));
    }
    if (st.last_failure) notes.push('最近隔离：' + str(st.last_failure) + (st.last_failure_at ? ' · ' + fmtDateTime(st.last_failure_at) : ''));
    return {
      connected: connected,
      state: connected ? '核心系统在线' : '等待框架连接',
      today: today ? num(today.received) + num(today.sent) : 0,
      queue: num(st.event_queue_depth),
      cpu: num(rt.cpu_percent).toFixed(1) + '%',
      load: Math.round(num(rt.load_percent)) + '%',
      link: connected ? '正常' : '等待',
      bots: num(d.online_bots),
      modules: num(d.configured_modules),
      c1: num(d.online_bots), c2: connected ? '正常' : '未连接', c3: num(d.configured_modules), c4: num(d.data_records), c5: num(d.operation_logs),
      rings: {
        load: [pct(rt.load_percent), str(rt.load_state) || '运行流畅'],
        cpu: [pct(rt.cpu_percent), pct(rt.cpu_percent).toFixed(1) + '% · ' + num(rt.cpu_cores) + ' 核'],
        mem: [pct(rt.memory_percent), fmtBytes(rt.memory_used) + ' / ' + fmtBytes(rt.memory_total)],
        disk: [pct(rt.disk_percent), fmtBytes(rt.disk_used) + ' / ' + fmtBytes(rt.disk_total)]
      },
      stab: [
        ['框架连接', [
          ['成功连接', num(st.connections)], ['最近框架响应', st.last_frame_at ? fmtDateTime(st.last_frame_at) : '等待连接'],
          ['SDK 请求并发', num(st.action_inflight) + ' / ' + num(st.action_limit)], ['请求保护', circuitText(circuit), warnCircuit]]],
        ['消息处理', [
          ['已接收事件', num(st.events_received)], ['队列处理中', num(st.event_queue_depth)],
          ['峰值 / 工作者', num(st.event_queue_high_water) + ' / ' + num(st.event_workers)],
          ['本地缓冲 / 写入', num(st.event_spool_depth) + ' / ' + num(st.events_spooled)],
          ['已恢复 / 淘汰', num(st.events_replayed) + ' / ' + num(st.event_spool_discarded), num(st.event_spool_discarded) > 0],
          ['队列丢弃', num(st.events_dropped), num(st.events_dropped) > 0]]],
        ['任务与恢复', [
          ['执行 / 等待', num(st.task_running) + ' / ' + num(st.task_queue_depth)], ['任务工作者', num(st.task_workers)],
          ['已隔离异常', num(st.event_panics) + num(st.background_panics), num(st.event_panics) + num(st.background_panics) > 0],
          ['数据自恢复', st.data_recovered === true ? '已恢复上一份' : '未触发']]]
      ],
      notes: notes,
      up: num(tr.upload_rate), down: num(tr.download_rate), upTotal: num(tr.upload_total), downTotal: num(tr.download_total),
      activity: act
    };
  }
  function pushTraffic(v) {
    S.traffic.push({ up: v.up, down: v.down });
    while (S.traffic.length > 30) S.traffic.shift();
  }
  function drawOverview(p, data, view) {
    var root = content();
    var v = overviewValues(data || {});
    pushTraffic(v);
    var refs = {};
    function bound(key, cls) { var el = h('span', { class: cls || '' }); refs[key] = el; return el; }
    function fig(label, key) { return h('div', { class: 'strip-fig' }, h('small', { text: label }), bound(key, 'strip-value')); }
    function shortcut(label, id, ic) { return btn(label, 'ghost', function () { openPage(id, 0); }, ic); }
    var hero = h('section', { class: 'card hero' },
      h('div', { class: 'hero-main' },
        h('div', { class: 'hero-title' }, h('h2', { text: '群聊运行中心' }), bound('state', 'state-pill ' + (v.connected ? 'online' : 'waiting'))),
        h('div', { class: 'strip' }, fig('今日消息', 'today'), fig('事件队列', 'queue'), fig('CPU 使用', 'cpu'), fig('运行负载', 'load')),
        h('div', { class: 'shortcuts' }, shortcut('机器人配置', 'plugin-home', 'robot'), shortcut('群组控制', 'group-authorizations', 'shield-halved'),
          shortcut('指令核心', 'menu-management', 'list'), shortcut('自动问答', 'qa', 'comments'))),
      h('div', { class: 'hero-art' }, h('img', { src: ILLUSTRATION, alt: '', class: 'illustration' }),
        h('div', { class: 'art-panel' }, h('strong', { text: 'Quorlin群管' }),
          h('div', null, h('small', { text: '连接' }), bound('link')), h('div', null, h('small', { text: '机器人' }), bound('bots')),
          h('div', null, h('small', { text: '模块' }), bound('modules')))));
    root.appendChild(hero);
    if (!v.connected) {
      root.appendChild(h('section', { class: 'banner warn' }, icon('triangle-exclamation'), h('strong', { text: '尚未连接Velmora NT 框架' }),
        h('div', { class: 'banner-actions' }, btn('配置框架服务', 'primary', function () { openPage('services', 0); }, 'server'),
          btn('重新检测', 'ghost', function () { openPage('dashboard', 0); }, 'arrows-rotate'))));
    }
    // The data file's state from /api/health, read again with every
    // refresh: the banners come and go while the page stays open.
    var storeState = h('div');
    root.appendChild(storeState);
    var readStoreState = function () {
      return fetch(withBase('/api/health'), { cache: 'no-store' }).then(function (r) { return r.ok ? r.json() : null; })
        .then(function (hl) { if (isCurrent(view)) drawStoreState(storeState, hl && hl.data); }, function () {});
    };
    readStoreState();
    var cards = h('div', { class: 'stat-cards' });
    [['01', '框架机器人', 'c1'], ['02', '连接状态', 'c2'], ['03', '已配置模块', 'c3'], ['04', '业务记录', 'c4'], ['05', '操作日志', 'c5']].forEach(function (c) {
      cards.appendChild(h('div', { class: 'stat-card' }, h('span', { class: 'stat-no', text: c[0] }), h('small', { text: c[1] }), bound(c[2], 'stat-value')));
    });
    root.appendChild(cards);
    root.appendChild(card('活跃', h('div', { class: 'heat-maps' }, heatMap('消息接收', v.activity, 'received'), heatMap('消息发送', v.activity, 'sent'))));
    var rings = {};
    var ringBox = h('div', { class: 'rings' });
    [['load', '负载', '#22d3ee'], ['cpu', 'CPU', '#60a5fa'], ['mem', '内存', '#a78bfa'], ['disk', '磁盘', '#f472b6']].forEach(function (r) {
      var rg = ring(r[2]);
      rings[r[0]] = rg;
      ringBox.appendChild(h('div', { class: 'ring-box' }, h('div', { class: 'ring-wrap' }, rg.el, bound('ring-' + r[0], 'ring-value')),
        h('strong', { text: r[1] }), bound('ringd-' + r[0], 'muted small')));
    });
    var stabBox = h('div', { class: 'stab-groups' });
    v.stab.forEach(function (g, gi) {
      var list = h('dl', { class: 'stab-list' });
      g[1].forEach(function (item, ii) {
        list.appendChild(h('div', { class: 'stab-item' }, h('dt', { text: item[0] }), h('dd', null, bound('stab-' + gi + '-' + ii))));
      });
      stabBox.appendChild(h('div', { class: 'stab-group' }, h('h4', { text: g[0] }), list));
    });
    var notes = h('div', { class: 'stab-notes' });
    var chart = trafficChart();
    var traffic = h('div', { class: 'traffic' },
      h('div', { class: 'traffic-figs' },
        h('div', null, h('small', { text: '上行' }), bound('up')), h('div', null, h('small', { text: '下行' }), bound('down')),
        h('div', null, h('small', { text: '累计发送' }), bound('upTotal')), h('div', null, h('small', { text: '累计接收' }), bound('downTotal'))),
      chart.el, h('div', { class: 'chart-legend' }, h('span', { class: 'lg-up', text: '上行' }), h('span', { class: 'lg-down', text: '下行' })));
    root.appendChild(h('div', { class: 'two-col' }, card('状态', ringBox), card('流量', traffic)));
    root.appendChild(card('稳定运行', h('div', null, stabBox, notes)));

    function fill(v) {
      refs.state.textContent = v.state;
      ['today', 'queue', 'cpu', 'load', 'link', 'bots', 'modules', 'c1', 'c2', 'c3', 'c4', 'c5'].forEach(function (k) { refs[k].textContent = String(v[k]); });
      Object.keys(rings).forEach(function (k) {
        rings[k].set(v.rings[k][0]);
        refs['ring-' + k].textContent = v.rings[k][0].toFixed(1) + '%';
        refs['ringd-' + k].textContent = v.rings[k][1];
      });
      v.stab.forEach(function (g, gi) {
        g[1].forEach(function (item, ii) {
          var el = refs['stab-' + gi + '-' + ii];
          el.textContent = String(item[1]);
          el.className = item[2] ? 'warn' : '';
        });
      });
      clear(notes);
      v.notes.forEach(function (n) { notes.appendChild(h('p', { class: 'warn', text: n })); });
      refs.up.textContent = fmtRate(v.up);
      refs.down.textContent = fmtRate(v.down);
      refs.upTotal.textContent = fmtBytes(v.upTotal);
      refs.downTotal.textContent = fmtBytes(v.downTotal);
      chart.draw();
    }
    fill(v);
    S.overviewTimer = setInterval(function () {
      if (!isCurrent(view) || S.overviewBusy) return;
      S.overviewBusy = true;
      api('GET', '/api/admin/dashboard').then(function (d) {
        if (!isCurrent(view)) return;
        S.data = d;
        var nv = overviewValues(d || {});
        if (nv.connected !== v.connected) {
          clearInterval(S.overviewTimer);
          var y = scrollPos();
          clear(content());
          drawOverview(p, d, view);
          window.scrollTo(0, y);
          return;
        }
        pushTraffic(nv);
        fill(nv);
      }, function (err) {
        if (window.console) window.console.warn('概览刷新失败', err && err.message);
      }).then(function () {
        if (isCurrent(view)) return readStoreState();
      }).then(function () { S.overviewBusy = false; });
    }, 2000);
  }
  // The banners of the data file's troubles (health's data_file); causes
  // are shown as text. Redrawn only when the state changed.
  function drawStoreState(box, st) {
    var df = st && st.data_file;
    if (!df || typeof df !== 'object') df = null;
    var key = df ? JSON.stringify(df) : '';
    if (box.getAttribute('data-state') === key) return;
    box.setAttribute('data-state', key);
    clear(box);
    if (!df) return;
    if (df.status === 'changes_refused') {
      // The journal cannot grow: changes are refused until there is room.
      box.appendChild(h('section', { class: 'banner warn store-degraded' }, icon('triangle-exclamation'),
        h('strong', { text: '数据无法保存，修改被拒绝，存储恢复后自动解除' }),
        h('span', { text: str(df.error) + '（已拒绝 ' + str(df.refusals) + ' 次）' })));
    } else if (df.status === 'write_failing') {
      // A data file that cannot be written (a full disk): the changes wait
      // in the journal until a write succeeds.
      box.appendChild(h('section', { class: 'banner warn store-degraded' }, icon('triangle-exclamation'),
        h('strong', { text: '数据文件写入失败，修改暂存在日志中，写入恢复后自动补写' }),
        h('span', { text: str(df.error) + '（连续失败 ' + str(df.failures) + ' 次）' })));
    }
    var rec = df.recovery;
    if (rec && typeof rec === 'object') {
      var files = Array.isArray(rec.kept_files) ? rec.kept_files.map(str).join('、') : '';
      if (rec.losses === true) {
        box.appendChild(h('section', { class: 'banner warn store-recovered' }, icon('triangle-exclamation'),
          h('strong', { text: '群管数据已从损坏中恢复，但有内容未能恢复' }),
          h('span', { text: str(rec.cause) + '（已恢复 ' + num(rec.applied) + ' 条修改，另存 ' + num(rec.kept_aside) + ' 条' +
            (files ? '，保留文件：' + files : '') + '）' })));
      } else if (rec.losses === false) {
        // Damage found at the start that cost no change: said, not alarmed.
        box.appendChild(h('section', { class: 'notice store-recovered' }, icon('circle-info'),
          h('strong', { text: '启动时发现群管数据文件有损坏，已完整恢复，没有修改丢失' }),
          h('span', { text: str(rec.cause) + '（已从日志补回 ' + num(rec.applied) + ' 条修改' +
            (files ? '，损坏的文件已保留：' + files : '') + '）' })));
      }
    }
  }

  // ---------- plugin home ----------
  var homeSaving = {};   // bot -> true while its profile is being saved
  function statusMark(text) {
    text = str(text);
    if (text === '在线') return 'online';
    if (text.indexOf('离线') >= 0) return 'offline';
    return 'waiting';
  }
  function drawPluginHome(p, data, view) {
    var root = content();
    data = data || {};
    var accounts = data.accounts || [];
    var refreshBtn;
    function refresh(silent) {
      refreshBtn.disabled = true;
      return api('GET', '/api/admin/plugin-home').then(function (d) {
        if (!isCurrent(view)) return;
        S.data = d;
        applySelection(p, d);
        clear(content());
        drawPluginHome(p, d, view);
        if (!silent) toast('框架账号已刷新', 'success');
      }, function (err) {
        if (!silent) toastError(err);
        throw err;
      }).then(function () { refreshBtn.disabled = false; }, function (e) { refreshBtn.disabled = false; throw e; });
    }
    refreshBtn = btn('刷新账号', 'ghost', function () { guard('刷新').then(function (ok) { if (ok) refresh(false).catch(function () {}); }); }, 'arrows-rotate');
    root.appendChild(pageHead(p, refreshBtn));
    var changed = false;
    function guard(what) {
      if (!changed) return Promise.resolve(true);
      return what === '切换'
        ? confirmDialog('当前账号的修改尚未保存，确定放弃修改并切换账号？', '切换机器人账号')
        : confirmDialog('当前账号的修改尚未保存，确定放弃修改并刷新账号列表？', '刷新机器人账号');
    }
    if (!accounts.length) {
      setSelection('');
      root.appendChild(card(null, h('div', { class: 'empty-state' },
        h('p', { text: '当前框架节点暂无账号，请先在“对接框架 / 账号列表”确认账号状态。' }),
        btn('刷新账号', 'primary', function () { refresh(false).catch(function () {}); }, 'arrows-rotate'))));
      return;
    }
    var acc = accounts.filter(function (a) { return a.self_id === S.selfId; })[0] || accounts[0];
    var profile = (data.profiles || {})[acc.self_id] || {};
    var version = str(data.version) || '1.01';
    var nick = !acc.nickname || acc.nickname === '-' ? '未命名账号' : acc.nickname;
    root.appendChild(h('section', { class: 'card bot-card' },
      h('div', { class: 'bot-id' }, avatarImg(acc.self_id, 'bot-card-avatar'),
        h('span', { class: 'status-dot ' + statusMark(acc.framework_status) }),
        h('div', null, h('small', { class: 'muted', text: 'Quorlin群管' }), h('h3', { text: nick }), h('p', { class: 'muted', text: 'QQ ' + acc.self_id }))),
      h('div', { class: 'bot-figs' },
        h('div', null, h('small', { text: '框架状态' }), badge(acc.framework_status || '等待框架', statusMark(acc.framework_status))),
        h('div', null, h('small', { text: '框架账号' }), h('strong', { text: String(num(data.account_count)) })),
        h('div', { title: version }, h('small', { text: '当前版本' }), h('strong', { text: shortVersion(version) }), h('small', { class: 'muted', text: version })))));

    var pick = h('select', { class: 'select', 'aria-label': '当前账号' });
    accounts.forEach(function (a) {
      pick.appendChild(h('option', { value: a.self_id, text: (a.nickname || '未命名账号') + '（' + a.self_id + '）', selected: a.self_id === acc.self_id }));
    });
    pick.addEventListener('change', function () {
      var want = pick.value;
      guard('切换').then(function (ok) {
        if (!ok) { pick.value = acc.self_id; return; }
        setSelection(want);
        clear(content());
        drawPluginHome(p, S.data, view);
      });
    });
    var listBtn = btn('刷新列表', 'ghost', function () { guard('刷新').then(function (ok) { if (ok) refresh(false).catch(function () {}); }); }, 'arrows-rotate');
    var device = str(acc.device_profile_id) || '-';
    var copyBtn = btn('复制', 'ghost small', function () {
      if (device === '-') { toast('暂无可复制内容', 'info'); return; }
      copyText(device).then(function () { toast('设备标识已复制', 'success'); }, toastError);
    }, 'copy');
    var owner = h('input', { type: 'text', class: 'input', inputmode: 'numeric', value: str(profile.owner_qq) });
    var admins = h('input', { type: 'text', class: 'input', value: str(profile.super_admin_qq) });
    var invite = selectEl([{ value: 'approve', label: '自动同意' }, { value: 'ignore', label: '不处理' },
      { value: 'authorized_approve', label: '仅已启用群管时同意' }], str(profile.group_invite_action) || 'ignore');
    var save = btn('保存当前账号配置', 'primary', null, 'floppy-disk');
    var form = h('form', { class: 'form-grid profile-form', novalidate: true },
      h('label', { class: 'field' }, h('span', { class: 'field-label', text: '当前账号' }), h('div', { class: 'inline' }, pick, listBtn)),
      h('div', { class: 'field' }, h('span', { class: 'field-label', text: '设备标识' }), h('div', { class: 'inline' }, h('code', { class: 'code-box', text: device }), copyBtn)),
      h('label', { class: 'field' }, h('span', { class: 'field-label', text: '主人 QQ' }), owner),
      h('label', { class: 'field' }, h('span', { class: 'field-label', text: '超级管理员 QQ' }), admins,
        h('small', { class: 'muted', text: '多个 QQ 用空格分隔，保存时自动去重' })),
      h('label', { class: 'field' }, h('span', { class: 'field-label', text: '被邀请进群' }), invite),
      h('div', { class: 'form-actions' }, save));
    form.addEventListener('input', function () { changed = true; });
    form.addEventListener('change', function (ev) { if (ev.target !== pick) changed = true; });
    form.addEventListener('submit', function (ev) { ev.preventDefault(); });
    function lock(on) {
      [owner, admins, invite, pick, listBtn, refreshBtn, save].forEach(function (el) { el.disabled = on; });
      setBtnLabel(save, on ? '正在保存…' : '保存当前账号配置');
    }
    if (homeSaving[acc.self_id]) lock(true);
    save.addEventListener('click', function () {
      var bot = acc.self_id;
      homeSaving[bot] = true;
      lock(true);
      api('PUT', '/api/admin/plugin-home/' + seg(bot), { owner_qq: owner.value, super_admin_qq: admins.value, group_invite_action: invite.value })
        .then(function () {
          delete homeSaving[bot];
          changed = false;
          var done = 'QQ ' + bot + ' 的配置已保存';
          if (!isCurrent(view) || S.selfId !== bot) { toast(done, 'success'); return; }
          return refresh(true).then(function () { toast(done, 'success'); },
            function () { toast(done + '，但账号状态刷新失败；稍后可手动刷新。', 'info'); lock(false); });
        }, function (err) {
          delete homeSaving[bot];
          if (isCurrent(view) && S.selfId === bot) lock(false);
          toastError(err);
        });
    });
    root.appendChild(card('账号配置', form));
    root.appendChild(h('div', { class: 'two-col' },
      card('管理权限顺序', h('ol', { class: 'rank-list' }, ['主人', '超级管理员', '群主', '群管理员'].map(function (t) { return h('li', { text: t }); }))),
      card('数据来源', h('ul', { class: 'plain-list' },
        h('li', { text: '插件版本：Quorlin群管 ' + version }),
        h('li', { text: '账号状态：实时读取自Velmora NT 框架' }),
        h('li', { text: '账号配置：按机器人账号分别保存' })))));
  }

  // ---------- accounts ----------
  function drawAccounts(p, data, view) {
    var root = content();
    var items = (data && data.items) || [];
    var loadedAt = Date.now();
    var running = false, again = false, manual = false;
    var refreshBtn = btn('刷新', 'ghost', function () { manual = true; refresh(); }, 'arrows-rotate');
    root.appendChild(pageHead(p, refreshBtn));
    var cols = (p.columns && p.columns.length ? p.columns : ['self_id', 'nickname', 'framework_status', 'online_duration_seconds', 'extra_info']);
    var table = dataTable({ columns: cols.map(function (c) { return { key: c, label: heading(c) }; }), batch: true, actions: true, actionsWidth: 200, empty: '当前框架节点暂无账号' });
    var byId = {};
    var errLine = h('p', { class: 'error-line' });
    errLine.hidden = true;
    function act(kind, ids) {
      return function (id) { return api('POST', '/api/admin/accounts/' + seg(id) + '/' + kind); };
    }
    function batch(kind, label) {
      return { label: label + '所选', danger: kind === 'offline', run: function (keys) {
        if (!keys.length) return;
        clearTimeout(S.accountsTimer);
        confirmDialog('确定批量' + label + '选中的 ' + keys.length + ' 个账号？').then(function (yes) {
          if (!yes) { schedule(); return; }
          runBatch(label, keys, act(kind)).then(function () { refresh(); });
        });
      } };
    }
    var bar = toolbar('搜索账号', '', table, [batch('relogin', '重新登录'), batch('offline', '下线')]);
    function setCount(n) { bar.count.textContent = '框架共 ' + n + ' 个账号'; }
    root.appendChild(h('section', { class: 'card table-card' }, bar.el, errLine, table.el));
    function rowAction(a, kind) {
      var id = str(a.self_id);
      var question = kind === 'relogin' ? '确定重新登录账号 ' + id + '？在线账号会先下线。' : '确定让账号 ' + id + ' 下线？';
      confirmDialog(question).then(function (yes) {
        if (!yes) return;
        api('POST', '/api/admin/accounts/' + seg(id) + '/' + kind).then(function (res) {
          var r = res && res.result;
          var msg = r && typeof r === 'object' ? (r.message || r.msg) : '';
          toast(msg || (kind === 'relogin' ? '已提交重新登录' : '账号已下线'), 'success');
          refresh();
        }, toastError);
      });
    }
    function drawRows(list) {
      byId = {};
      list.forEach(function (a) { byId[a.self_id] = a; });
      setCount(list.length);
      var focus = document.activeElement && document.activeElement.getAttribute ? document.activeElement.getAttribute('data-focus') : null;
      table.draw(list.map(function (a) {
        var values = a;
        return {
          key: str(a.self_id), values: values,
          cells: function () {
            return cols.map(function (c) {
              if (c === 'framework_status') {
                var st = str(a.framework_status);
                return badge(st || '离线', st === '在线' ? 'online' : (st === '等待' ? 'waiting' : 'offline'));
              }
              if (c === 'online_duration_seconds') {
                return h('span', { class: 'clock', 'data-base': num(a.online_duration_seconds), 'data-live': a.framework_status === '在线' ? '1' : '0',
                  text: fmtDuration(a.online_duration_seconds) });
              }
              return cellValue(c, a[c]);
            });
          },
          actions: function () {
            var id = str(a.self_id);
            var relogin = btn('重新登录', 'ghost small', function () { rowAction(a, 'relogin'); });
            relogin.setAttribute('data-focus', id + ':relogin');
            var off = btn(str(a.status) === '2' ? '取消等待' : '下线', 'danger small', function () { rowAction(a, 'offline'); });
            off.setAttribute('data-focus', id + ':offline');
            off.disabled = str(a.status) === '0';
            return h('div', { class: 'row-actions' }, relogin, off);
          }
        };
      }));
      if (focus) {
        var el = table.el.querySelector('[data-focus="' + focus.replace(/["\\]/g, '') + '"]');
        if (el) el.focus();
      }
      loadedAt = Date.now();
    }
    function tick() {
      var secs = Math.floor((Date.now() - loadedAt) / 1000);
      table.el.querySelectorAll('.clock[data-live="1"]').forEach(function (c) {
        c.textContent = fmtDuration(num(c.getAttribute('data-base')) + secs);
      });
    }
    function schedule() {
      clearTimeout(S.accountsTimer);
      S.accountsTimer = setTimeout(function () { if (isCurrent(view)) refresh(); }, 8000);
    }
    function refresh() {
      if (running) { again = true; return; }
      running = true;
      clearTimeout(S.accountsTimer);
      setBtnLabel(refreshBtn, '刷新中…');
      refreshBtn.disabled = true;
      var wasManual = manual;
      manual = false;
      var wrapScroll = table.el.scrollTop, winScroll = scrollPos();
      api('GET', '/api/admin/accounts').then(function (d) {
        if (!isCurrent(view)) return;
        S.data = d;
        errLine.hidden = true;
        drawRows((d && d.items) || []);
        table.el.scrollTop = wrapScroll;
        window.scrollTo(0, winScroll);
        if (wasManual) toast('账号列表已刷新', 'success');
      }, function (err) {
        if (!isCurrent(view)) return;
        errLine.textContent = Object.keys(byId).length ? err.message : '框架账号暂不可用：' + err.message;
        errLine.hidden = false;
        if (wasManual) toastError(err);
      }).then(function () {
        running = false;
        if (!isCurrent(view)) return;
        setBtnLabel(refreshBtn, '刷新');
        refreshBtn.disabled = false;
        if (again) { again = false; refresh(); } else schedule();
      });
    }
    drawRows(items);
    schedule();
    S.tickTimer = setInterval(function () { if (isCurrent(view)) tick(); }, 1000);
  }

  // ---------- group switches (本地群开关) ----------
  function qqList(v) {
    if (Array.isArray(v)) return v.map(str).filter(function (x) { return x; });
    return str(v).split(/[\s,，;；]+/).filter(function (x) { return x; });
  }
  // The listing's rows carry the group's fields under values.
  function authRows(data) {
    return ((data && data.items) || []).map(function (r) { return r && r.values ? r.values : (r || {}); });
  }
  function drawGroupSwitches(p, data, view) {
    var root = content();
    data = data || {};
    var accounts = data.accounts || [];
    var rows = authRows(data);
    var panel = h('div', { class: 'panel' });
    var bot = h('select', { class: 'select', 'aria-label': '当前QQ' });
    if (!accounts.length) { bot.appendChild(h('option', { value: '', text: '暂无框架账号' })); bot.disabled = true; }
    accounts.forEach(function (a) {
      bot.appendChild(h('option', { value: a.self_id, text: (a.nickname || '未命名') + '（' + a.self_id + '）', selected: a.self_id === S.selfId }));
    });
    var group = h('select', { class: 'select', 'aria-label': '当前群号' });
    if (!rows.length) { group.appendChild(h('option', { value: '', text: '暂无群' })); group.disabled = true; }
    rows.forEach(function (r) {
      group.appendChild(h('option', { value: str(r.group_id), text: (r.group_name || '未命名群') + '（' + r.group_id + '）', selected: str(r.group_id) === S.groupId }));
    });
    var previousBot = S.selfId;
    bot.addEventListener('change', function () {
      var want = bot.value;
      panel.classList.add('locked');
      bot.disabled = true;
      latest('group-auth', api('GET', '/api/admin/group-authorizations' + query({ self_id: want }))).then(function (d) {
        if (!isCurrent(view)) return;
        S.data = d;
        setSelection(want);
        applySelection(p, d);
        clear(content());
        drawGroupSwitches(p, d, view);
      }, function (err) {
        if (isStale(err) || !isCurrent(view)) return;
        bot.value = previousBot;
        bot.disabled = false;
        panel.classList.remove('locked');
        toastError(err);
      });
    });
    group.addEventListener('change', function () { setSelection(undefined, group.value); markSelected(); });
    root.appendChild(pageHead(p, h('div', { class: 'selectors' },
      h('label', { class: 'selector' }, h('span', { text: '当前QQ' }), bot),
      h('label', { class: 'selector' }, h('span', { text: '当前群号' }), group))));
    var cols = (p.columns || ['group_id', 'group_name', 'owner_qq', 'deputy_owner_qq', 'enabled']);
    var table = dataTable({ columns: cols.map(function (c) { return { key: c, label: heading(c) }; }), batch: true, actions: true, actionsWidth: 110, empty: '当前 QQ 暂无框架群',
      onRender: function () { markSelected(); } });
    var byId = {};
    rows.forEach(function (r) { byId[str(r.group_id)] = r; });
    function batchAction(on) {
      var label = on ? '启用' : '停用';
      return { label: label + '所选', run: function (keys) {
        if (!keys.length) return;
        var ready = keys.filter(function (k) { return byId[k] && byId[k].initialized === true; });
        var skipped = keys.length - ready.length;
        if (!ready.length) { toast('所选群均未初始化，请先逐个打开配置并填写群主 QQ', 'info'); return; }
        var botAt = S.selfId;
        confirmDialog('确定批量' + label + ready.length + ' 个已初始化群？' + (skipped ? '另有 ' + skipped + ' 个未初始化群将跳过。' : '')).then(function (yes) {
          if (!yes) return;
          if (S.selfId !== botAt || !isCurrent(view)) { toast('当前 QQ 已切换，本次批量操作已取消', 'info'); return; }
          var ok = 0, bad = 0, chain = Promise.resolve();
          ready.forEach(function (k) {
            var r = byId[k];
            chain = chain.then(function () {
              return api('PUT', '/api/admin/group-authorizations/' + seg(k) + query({ self_id: botAt }),
                { owner_qq: str(r.owner_qq), deputy_owner_qq: qqList(r.deputy_owner_qq).join(' '), enabled: on, silent: r.silent === true });
            }).then(function () { ok++; }, function () { bad++; });
          });
          chain.then(function () {
            toast('QQ ' + botAt + ' 批量' + label + '完成：成功 ' + ok + '，失败 ' + bad + '，跳过 ' + skipped, bad ? 'info' : 'success');
            if (isCurrent(view) && S.selfId === botAt) reopen();
          });
        });
      } };
    }
    var bar = toolbar('搜索群号或群名称', '框架共 ' + rows.length + ' 个群', table, [batchAction(true), batchAction(false)]);
    panel.appendChild(bar.el);
    panel.appendChild(table.el);
    root.appendChild(h('section', { class: 'card table-card' }, panel));
    function markSelected() {
      table.el.querySelectorAll('tbody tr').forEach(function (tr) {
        tr.classList.toggle('selected-row', tr.getAttribute('data-group') === S.groupId);
      });
    }
    function openAuthEditor(r) {
      var gid = str(r.group_id);
      setSelection(undefined, gid);
      group.value = gid;
      markSelected();
      var botAt = S.selfId;
      var owner = h('input', { type: 'text', class: 'input', inputmode: 'numeric', value: str(r.owner_qq) });
      var deputies = qqList(r.deputy_owner_qq);
      var chips = h('div', { class: 'chips' });
      var add = h('input', { type: 'text', class: 'input', inputmode: 'numeric', placeholder: '输入副群主 QQ', 'aria-label': '副群主QQ' });
      function drawChips() {
        clear(chips);
        deputies.forEach(function (q, i) {
          chips.appendChild(h('span', { class: 'chip' }, h('span', { text: q }),
            h('button', { type: 'button', class: 'chip-x', 'aria-label': '移除 ' + q, text: '×',
              onclick: function () { deputies.splice(i, 1); drawChips(); add.focus(); } })));
        });
      }
      function addDeputy() {
        var q = add.value.trim();
        if (!/^\d+$/.test(q) || q === '0' || /^0+$/.test(q) || deputies.indexOf(q) >= 0) { toast('请输入有效 QQ 号', 'info'); return; }
        deputies.push(q);
        add.value = '';
        drawChips();
      }
      add.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); addDeputy(); } });
      drawChips();
      var enabled = switchEl(r.enabled === true);
      var silent = switchEl(r.silent === true);
      var body = h('div', { class: 'form-grid' },
        h('label', { class: 'field' }, h('span', { class: 'field-label', text: heading('owner_qq') }), owner),
        h('div', { class: 'field wide' }, h('span', { class: 'field-label', text: heading('deputy_owner_qq') }), chips,
          h('div', { class: 'inline' }, add, btn('新增QQ', 'ghost', addDeputy, 'plus'))),
        h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: heading('enabled') }), enabled.el),
        h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: heading('silent') }), silent.el));
      openEditor('配置授权：' + (r.group_name || gid) + '（' + gid + '）', body, function () {
        if (S.selfId !== botAt) { toast('当前 QQ 已切换，请重新打开群配置', 'info'); closeEditor(); return; }
        $('editor-save').disabled = true;
        api('PUT', '/api/admin/group-authorizations/' + seg(gid) + query({ self_id: botAt }),
          { owner_qq: owner.value.trim(), deputy_owner_qq: deputies.join(' '), enabled: enabled.input.checked, silent: silent.input.checked })
          .then(function () {
            closeEditor();
            toast('QQ ' + botAt + ' 的群授权配置已保存', 'success');
            if (isCurrent(view) && S.selfId === botAt) reopen();
          }, function (err) { $('editor-save').disabled = false; toastError(err); });
      });
    }
    table.draw(rows.map(function (r) {
      return {
        key: str(r.group_id), values: r, attrs: { 'data-group': str(r.group_id) },
        search: str(r.group_id) + '\n' + str(r.group_name),
        cells: function () { return cols.map(function (c) { return cellValue(c, c === 'deputy_owner_qq' ? qqList(r[c]) : r[c]); }); },
        actions: function () { return btn('配置', 'ghost small', function () { openAuthEditor(r); }); }
      };
    }));
  }

  // ---------- task records ----------
  var TASK_KINDS = { scheduled: '定时任务', interval: '循环任务', hourly: '整点报时', group_send: '群发任务' };
  var TASK_STATES = { success: ['成功', 'online'], partial: ['部分成功', 'waiting'], failed: ['失败', 'offline'] };
  function drawTaskRecords(p, data) {
    var root = content();
    var items = ((data && data.items) || []).slice().reverse();
    var cols = [['executed_at', '执行时间'], ['task_kind', '类型'], ['task_name', '任务'], ['self_id', '机器人 QQ'], ['groups', '目标群'],
      ['status', '状态'], ['attempted', '目标'], ['succeeded', '成功'], ['failed', '失败'], ['attempts', '请求次数'], ['last_error', '错误']];
    root.appendChild(pageHead(p, btn('刷新记录', 'ghost', function () { reopen(); }, 'arrows-rotate')));
    var table = dataTable({ columns: cols.map(function (c) { return { key: c[0], label: c[1] }; }), batch: false, actions: false, empty: '暂无任务执行记录' });
    var bar = toolbar('搜索任务记录', '保留最近 ' + items.length + ' 条', table, null);
    root.appendChild(h('section', { class: 'card table-card' }, bar.el, table.el));
    table.draw(items.map(function (r, i) {
      var v = rowValues(r);
      return {
        key: str(r.id || i), values: v,
        cells: function () {
          return cols.map(function (c) {
            var x = v[c[0]];
            if (c[0] === 'executed_at') return fmtDateTime(x || r.created_at);
            if (c[0] === 'task_kind') return TASK_KINDS[x] || str(x) || '-';
            if (c[0] === 'groups') return Array.isArray(x) ? x.map(str).join('、') || '-' : cellValue('groups', x);
            if (c[0] === 'status') { var st = TASK_STATES[x]; return st ? badge(st[0], st[1]) : cellValue('status', x); }
            return cellValue(c[0], x);
          });
        }
      };
    }));
  }

  // ---------- updater ----------
  function zeroTime(v) { return !parseTime(v); }
  function drawUpdater(p, st, view) {
    var root = content();
    st = st || {};
    var settings = st.settings || {};
    var checkBtn = btn('检查更新', 'ghost', function () {
      checkBtn.disabled = true;
      setBtnLabel(checkBtn, '检查中…');
      api('POST', '/api/admin/update/check').then(function (d) {
        if (!isCurrent(view)) return;
        S.data = d; clear(content()); drawUpdater(p, d, view);
        toast(d && d.available ? '发现新版本 ' + str(d.latest_version) : '当前已是最新版本', 'success');
      }, function (err) {
        if (!isCurrent(view)) return;
        checkBtn.disabled = false; setBtnLabel(checkBtn, '检查更新'); toastError(err);
      });
    }, 'arrows-rotate');
    root.appendChild(pageHead(p, checkBtn));
    var checked = !zeroTime(st.last_checked_at);
    var state = st.installing ? '正在安装' : st.checking ? '正在检查' : st.available ? '发现新版本' :
      (st.last_error && !st.available ? '检查更新失败' : (checked ? '当前已是最新版本' : '尚未检查更新'));
    var latestV = str(st.latest_version);
    function figure(label, value, tip) {
      return h('div', { class: 'fig', title: tip || '' }, h('small', { text: label }), h('strong', { text: value }));
    }
    var info = h('div', { class: 'update-figs' },
      figure('当前版本', shortVersion(st.current_version), str(st.current_version)),
      figure('最新版本', latestV ? shortVersion(latestV) : '尚未检查', latestV),
      figure('发布时间', zeroTime(st.published_at) ? '-' : fmtTime(st.published_at)),
      figure('最后检查', checked ? fmtTime(st.last_checked_at) : '尚未检查'));
    var stateCard = h('section', { class: 'card update-card' },
      h('div', { class: 'update-state' }, badge(state, st.available ? 'online' : (st.last_error ? 'offline' : 'info'))), info);
    if (st.last_error) {
      var e = str(st.last_error);
      var net = /dial|connection refused|refused|timeout|timed out|deadline|更新源|update source|manifest/i.test(e);
      stateCard.appendChild(h('div', { class: 'notice warn' }, icon('triangle-exclamation'),
        h('p', { text: net ? '暂时无法连接服务器更新源，请检查地址或网络后重试。' : '检查更新时遇到问题，请查看详情后重试。' })));
      stateCard.appendChild(h('details', { class: 'tech' }, h('summary', { text: '查看技术详情' }), h('pre', { class: 'pre', text: e })));
    }
    var install = btn('下载并安装', 'primary', null, 'download');
    install.disabled = !st.available || !!st.installing || !!st.checking;
    var actions = h('div', { class: 'update-actions' }, install);
    // The address comes from the update server: only web addresses are linked.
    if (/^https?:\/\//i.test(str(st.release_url))) {
      var a = h('a', { class: 'btn ghost', href: str(st.release_url), target: '_blank', rel: 'noopener noreferrer' },
        icon('arrow-up-right-from-square'), h('span', { text: '查看版本说明' }));
      actions.appendChild(a);
    }
    stateCard.appendChild(actions);
    stateCard.appendChild(h('p', { class: 'muted small', text: '更新包下载后按 SHA-256 校验；旧程序以“.previous”结尾保留在原处；配置与数据不会被覆盖。' }));
    root.appendChild(stateCard);
    install.addEventListener('click', function () {
      confirmDialog('将安装 ' + (latestV || '最新版本') + '。安装完成后程序会短暂重启，配置与数据保持不变。', '安装程序更新').then(function (yes) {
        if (!yes) return;
        install.disabled = true;
        setBtnLabel(install, '正在下载并校验…');
        api('POST', '/api/admin/update/install').then(function (res) {
          toast((res && res.message) || '更新包已准备，正在重启', 'success', 2500);
          setTimeout(function () { waitForRestart(0); }, 2500);
        }, function (err) {
          install.disabled = false;
          setBtnLabel(install, '下载并安装');
          toastError(err);
        });
      });
    });
    // Settings.
    var enabled = switchEl(settings.enabled === true);
    var auto = switchEl(settings.auto_install === true);
    var manifest = h('input', { type: 'url', class: 'input', placeholder: 'https://updates.example.com/updates/update-manifest.json', value: str(settings.manifest_url) });
    var interval = h('input', { type: 'number', class: 'input', min: 15, max: 10080, value: settings.check_interval_minutes ? String(settings.check_interval_minutes) : '60' });
    var saveBtn = btn('保存设置', 'primary', function () {
      saveBtn.disabled = true;
      api('PUT', '/api/admin/update/settings', { enabled: enabled.input.checked, auto_install: auto.input.checked,
        manifest_url: manifest.value.trim(), check_interval_minutes: Number(interval.value) }).then(function (d) {
        if (!isCurrent(view)) return;
        S.data = d; clear(content()); drawUpdater(p, d, view);
        toast('服务器更新设置已保存', 'success');
      }, function (err) { saveBtn.disabled = false; toastError(err); });
    }, 'floppy-disk');
    root.appendChild(card('服务器更新设置', h('div', { class: 'form-grid' },
      h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: '启用在线更新' }), enabled.el),
      h('div', { class: 'field switch-field' }, h('span', { class: 'field-label', text: '发现新版后自动安装' }), auto.el),
      h('label', { class: 'field wide' }, h('span', { class: 'field-label', text: '服务器更新清单' }), manifest),
      h('label', { class: 'field' }, h('span', { class: 'field-label', text: '检查间隔（分钟）' }), interval),
      h('div', { class: 'form-actions' }, saveBtn))));
    root.appendChild(card(str(st.release_name) || '暂无版本说明', st.release_notes ? h('pre', { class: 'pre notes', text: str(st.release_notes) }) : null));
  }
  function waitForRestart(attempt) {
    if (attempt >= 45) { window.location.reload(); return; }
    fetch(withBase('/api/health'), { cache: 'no-store' }).then(function (r) {
      if (r.ok) window.location.reload(); else setTimeout(function () { waitForRestart(attempt + 1); }, 1000);
    }, function () { setTimeout(function () { waitForRestart(attempt + 1); }, 1000); });
  }

  // ---------- operation log ----------
  function drawLogs(p, data) {
    var root = content();
    var entries = Array.isArray(data) ? data : [];
    root.appendChild(pageHead(p));
    var list = h('div', { class: 'log-list' });
    entries.forEach(function (e) {
      var detail = e.detail && typeof e.detail === 'object' ? JSON.stringify(e.detail) : '{}';
      list.appendChild(h('div', { class: 'log-line' }, h('time', { class: 'log-time', text: fmtDateTime(e.created_at) }),
        h('strong', { class: 'log-action', text: str(e.action) }), badge(str(e.module) || '-', 'info'),
        h('code', { class: 'log-detail', text: detail })));
    });
    if (!entries.length) list.appendChild(h('p', { class: 'muted empty-text', text: '暂无日志' }));
    root.appendChild(h('section', { class: 'card' }, list));
  }

  // ---------- start ----------
  function boot() {
    S.token = getKey('lasting', 'gm_token') || '';
    var tabToken = getKey('tab', 'gm_token');
    if (tabToken) {
      if (!S.token) { S.token = tabToken; setKey('lasting', 'gm_token', tabToken); }
      delKey('tab', 'gm_token');
    }
    bindLogin();
    bindShell();
    bindDialogs();
    startConsole();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})();
